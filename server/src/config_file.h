// The configuration file of --config PATH: "key = value" lines whose keys are
// the long option names without "--" ("history-file = /var/lib/x.jsonl"),
// blank lines, and comment lines starting with "#". The value is the rest of
// the line with blanks at both ends removed, up to a "#" after a blank, which
// starts a comment; a value in double quotes ("a # b") is taken as written
// between them. Options on the command line win
// over the file; a key given twice takes its last value. No state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace quav_server {

// The file's lines as "--key=value" arguments; on a line that is not an
// option, Action::error with "PATH:LINE: why" in error.
ParsedArgs config_arguments(std::string_view text, const std::string& path, std::vector<std::string>* args);

// parse_args, then, when --config names a file, the file's options followed
// by the command line's. A file that cannot be read is an error.
ParsedArgs parse_command_line(const std::vector<std::string>& args);

} // namespace quav_server
