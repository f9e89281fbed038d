/*
 * Supports IPC tests with a scratch directory, byte-exact file helpers, environment control and a
 * Lua dump runner. Sandbox and TempEnvGuard work by scope: the constructor creates or saves, the
 * destructor deletes or restores, so sandbox paths go stale once their Sandbox is gone. lua_dump
 * runs a script in a child process and gets its result back through a file.
 */
#include "ipc_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string native_separators(std::string s) {
    if (plat_path_separator() != '/') std::replace(s.begin(), s.end(), '/', plat_path_separator());
    return s;
}

} // namespace

Sandbox::Sandbox() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "quav-ipc-";
    if (info) name += std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterised gtest names contain slashes; Suite-Case/0 becomes Suite-Case_0 and stays one
    // directory level.
    std::replace(name.begin(), name.end(), '/', '_');
    std::random_device rd;
    // create_directories accepts an existing directory, so ticks plus a random number keep
    // repeated or parallel runs apart.
    name += "-" + std::to_string(plat_ticks_ms()) + "-" + std::to_string(rd() % 1000000u);
    root_ = fs::temp_directory_path() / name;
    fs::create_directories(root_);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would terminate the test process.
    fs::remove_all(root_, ec);
}

std::string Sandbox::path(const std::string& rel) const {
    std::string base = root_.string();
    return base + plat_path_separator() + native_separators(rel);
}

std::vector<std::string> Sandbox::tree() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root_).generic_string();
        if (it->is_directory()) rel += "/";
        out.push_back(rel);
    }
    // Iteration order is unspecified, so sorting makes listings comparable: a file b inside a
    // yields "a/", then "a/b".
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as an empty string, just like an empty one; file_exists
    // tells them apart.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

#ifdef _WIN32
void set_env(const char* name, const char* value) {
    // _putenv removes a variable given as "NAME=", so null and empty both unset it here.
    const std::string assignment = std::string(name) + "=" + (value ? value : "");
    _putenv(assignment.c_str());
}

// Changes only the Win32 environment block; std::getenv reads the C runtime's own copy and won't
// see it.
void set_os_env(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }
#else
void set_env(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

void set_os_env(const char* name, const char* value) { set_env(name, value); }
#endif

TempEnvGuard::TempEnvGuard() {
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* v = std::getenv(name);
        // The flag separates an unset variable from an empty one.
        saved_.push_back({name, v != nullptr, v ? v : ""});
    }
}

TempEnvGuard::~TempEnvGuard() {
    for (const Saved& s : saved_) set_env(s.name, s.present ? s.value.c_str() : nullptr);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes above 0x7f from giving a negative index; 0xaf gives 10 and 15,
    // hence "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<std::string> lua_dump(const std::string& events_path, const std::string& state_path,
                                  const std::string& out_path) {
    const std::string command = native_separators(QUAV_IPC_TEST_LUA) + " " +
                                native_separators(QUAV_IPC_TEST_DUMP) + " " + events_path + " " + state_path +
                                " " + out_path;
    std::vector<std::string> lines;
    // A failed command yields no lines, the same result as empty output.
    if (std::system(command.c_str()) != 0) return lines;
    std::istringstream in(read_file(out_path));
    for (std::string line; std::getline(in, line);) {
        // read_file does no newline translation, so CRLF endings leave a '\r' to strip.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
