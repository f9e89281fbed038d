/*
 * Reads the settings file and turns its lines into arguments that go through the same parse_args
 * as the command line. parse_command_line parses the command line once to find the file, has
 * config_arguments test the lines, then parses the file's arguments and the command line's
 * together. settle_options runs on a whole result, not on a single line; a failed read or a bad
 * line is returned without it.
 */
#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quav_server {

namespace {

// '\r' counts as a blank, so lines ending in CRLF parse like those ending in LF. Text of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// The file's bytes into *text; false with errno set when it cannot be read.
bool read_whole_file(const std::string& path, std::string* text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text->append(chunk, n);
    }
    const bool ok = std::ferror(file) == 0;
    // fclose may change errno, so the value a failed read left is kept for the caller's message.
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return ok;
}

// The value after "=": a '#' after a blank starts a comment; a value in double
// quotes is taken as written between them (a '#' or outer blanks kept), with
// anything but a comment after the closing quote refused.
bool value_of(std::string_view rest, std::string* value, std::string* why) {
    rest = trim_blanks(rest);
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            *why = "a quoted value needs its closing '\"'";
            return false;
        }
        const std::string_view after = trim_blanks(rest.substr(close + 1));
        if (!after.empty() && after.front() != '#') {
            *why = "unexpected '" + std::string(after) + "' after the quoted value";
            return false;
        }
        *value = std::string(rest.substr(1, close - 1));
        return true;
    }
    // A '#' inside a word stays: "a#b # c" is cut at the second '#' and gives "a#b". The scan
    // starts at 1 because it looks one character back; a value that begins with '#' is turned into
    // an empty one below.
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
            rest = trim_blanks(rest.substr(0, i));
            break;
        }
    }
    *value = std::string(!rest.empty() && rest.front() == '#' ? std::string_view() : rest);
    return true;
}

} // namespace

ParsedArgs config_arguments(std::string_view text, const std::string& path, std::vector<std::string>* args) {
    ParsedArgs result;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t lf = text.find('\n');
        const std::string_view line = trim_blanks(text.substr(0, lf));
        // A last line without LF leaves text empty, which ends the loop after this pass.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fail = [&](const std::string& why) {
            result.action = ParsedArgs::Action::error;
            result.error = path + ":" + std::to_string(number) + ": " + why;
            return result;
        };
        // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives key "a"
        // and value "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return fail("expected 'key = value', got '" + std::string(line) + "'");
        }
        const std::string key(trim_blanks(line.substr(0, eq)));
        if (!file_may_set(key)) {
            return fail("'" + key + "' is not an option a file can set");
        }
        std::string value;
        std::string why;
        if (!value_of(line.substr(eq + 1), &value, &why)) {
            return fail(why);
        }
        const std::string arg = "--" + key + "=" + value;
        // Each line on its own, so that the error names the line.
        const ParsedArgs alone = parse_args({arg});
        if (alone.action != ParsedArgs::Action::run) {
            return fail(alone.error);
        }
        args->push_back(arg);
    }
    return result;
}

ParsedArgs parse_command_line(const std::vector<std::string>& args) {
    const ParsedArgs first = parse_args(args);
    // An error or any other action than run on the command line is settled before the file is
    // touched.
    if (first.action != ParsedArgs::Action::run || first.options.config_file.empty()) {
        return settle_options(first);
    }
    const std::string& path = first.options.config_file;
    std::string text;
    if (!read_whole_file(path, &text)) {
        ParsedArgs failed;
        failed.action = ParsedArgs::Action::error;
        failed.error = "cannot read config file " + path + ": " + std::strerror(errno);
        return failed;
    }
    std::vector<std::string> combined;
    const ParsedArgs from_file = config_arguments(text, path, &combined);
    if (from_file.action != ParsedArgs::Action::run) {
        return from_file;
    }
    // The command line goes last because a later argument wins. It still holds --config, but this
    // second parse does not read the file again.
    combined.insert(combined.end(), args.begin(), args.end());
    return settle_options(parse_args(combined));
}

} // namespace quav_server
