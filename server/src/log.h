// The operator's log: one line per event on stderr, and the one way lines
// name a connection ("7 203.0.113.5:41000 (amy)"). A line is written in one
// of three forms:
//   text:     "2026-12-30T08:35:13.042Z info connect 7 203.0.113.5:41000"
//   journald: "<6>connect 7 203.0.113.5:41000" (the journal keeps the time
//             and reads the priority: <6> info, <4> warning, <3> error)
//   json:     {"time":"...","level":"info","message":"...","connection":7,
//             "peer":"203.0.113.5:41000"} ("nick" too once it is known),
//             after the priority prefix under journald.
//
// Control bytes, line separators and bytes outside UTF-8 in a logged text (a
// nickname, a reason read from the admin socket, a bad PROXY header's word)
// are written as \xNN, so no input can start a line of its own.
// Message texts and tokens are never handed to the log.
//
// Threads: stderr_logger writes each line with one fwrite, so lines from any
// thread never interleave; the formatters have no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logger.h"

namespace quav_server {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a Unix time in milliseconds.
std::string iso_time_ms(std::int64_t unix_ms);
// "YYYY-MM-DDTHH:MM:SSZ" for a Unix time in seconds.
std::string iso_time(std::int64_t unix_seconds);

// The text with bytes below 0x20, DEL, the C1 controls, U+2028, U+2029 and
// every byte that is not part of well-formed UTF-8 written as \xNN.
std::string escape_control(std::string_view text);

// "ADDR:PORT", an IPv6 address in brackets ("[::1]:14562").
std::string address_port(std::string_view address, std::uint16_t port);

// "ID PEER" before the hello, "ID PEER (NICK)" after it, naming the
// connection for structured sinks.
LogText connection_label(std::uint64_t id, std::string_view peer, std::string_view nick);

enum class LogFormat { text, json };

// Whether fd is the stream journald handed the process: JOURNAL_STREAM's
// "DEVICE:INODE" (journal_stream, null when unset) names fd's file.
bool is_journal_stream(const char* journal_stream, int fd);

// One log line without its LF, every value escaped. unix_ms is the time of
// the event; journald leaves it out of text lines.
std::string format_log_line(LogFormat format, bool journald, std::int64_t unix_ms, LogLevel level,
                            const LogText& text);

// Writes lines of the given format to stderr, in journald's form when
// stderr is the journal's stream (decided once, here).
Logger stderr_logger(LogFormat format = LogFormat::text);

} // namespace quav_server
