// Helpers for the file-exchange tests: a private directory per test, file
// contents, the directory tree, environment variables, and running the Lua
// interpreter on exchange files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh empty directory under the system temporary directory, removed with
// everything in it when the object goes.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& root() const { return root_; }
    // root, the platform separator, rel ('/' in rel becomes the separator).
    std::string path(const std::string& rel) const;
    // Every entry below root as a relative generic path, directories with a
    // trailing '/', sorted.
    std::vector<std::string> tree() const;

private:
    fs::path root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
void append_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Sets or (value null) removes an environment variable of this process, in the
// C runtime's copy that getenv reads. On Windows an empty value removes it too.
void set_env(const char* name, const char* value);

// Sets or (value null) removes an environment variable in the process
// environment block alone, out of sight of the C runtime's copy that getenv
// reads: on Windows with SetEnvironmentVariableA, as a host that uses another
// runtime does. On Linux the two are one and this is set_env.
void set_os_env(const char* name, const char* value);

// Keeps TEMP, TMP and TMPDIR as they were when constructed and puts them back.
class TempEnvGuard {
public:
    TempEnvGuard();
    ~TempEnvGuard();

private:
    struct Saved {
        const char* name;
        bool present;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// Lower-case hex of every byte.
std::string hex(const std::string& bytes);

// Evaluates events.lua (as the body of a list) and state.lua with the Lua
// interpreter of this build and returns its dump: one "path=kind:value" line
// per value, strings as s:HEX, integers as i:N, booleans as boolean:true, and
// "path#=N" with the entry count of each table. Empty when the interpreter
// failed.
std::vector<std::string> lua_dump(const std::string& events_path, const std::string& state_path,
                                  const std::string& out_path);
