/*
 * Turns log events into single lines on stderr. stderr_logger settles once whether journald reads
 * the stream; its sink then stamps each event with the system clock and hands it to
 * format_log_line, which adds the prefix or builds the JSON object. Both forms pass the message
 * through escape_control, so the LF the sink appends is the only one in the line.
 */
#include "log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "hygiene.h"

namespace quav_server {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of a Unix time.
std::string calendar_text(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

} // namespace

std::string iso_time_ms(std::int64_t unix_ms) {
    // Division truncates toward zero, so times before 1970 are shifted to round down, which keeps
    // the remainder within 0 to 999: -1 gives second -1 and .999, not second 0 and -1.
    const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(unix_ms - seconds * 1000));
    return calendar_text(seconds) + millis;
}

std::string iso_time(std::int64_t unix_seconds) {
    return calendar_text(unix_seconds) + "Z";
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](std::string_view bytes) {
        for (const char c : bytes) {
            char escaped[8];
            // Where char is signed, 0xc3 would without the cast widen to a negative int and print
            // as ffffffc3.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) {
                escape(text.substr(i, 1));
            } else {
                out.push_back(text[i]);
            }
            ++i;
            continue;
        }
        // The lead byte alone sets the expected length; a stray continuation byte, 0x80 to 0xbf,
        // gets 1 and is escaped below. substr shortens a sequence cut off by the end of the text,
        // which the size check then catches.
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        const std::string_view sequence = text.substr(i, length);
        // C1 controls (NEL among them) and the line and paragraph separators
        // end a line for some readers; a byte outside UTF-8 goes alone.
        const bool c1 = sequence.size() == 2 && byte == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0;
        const bool breaks_lines = c1 || sequence == "\u2028" || sequence == "\u2029";
        if (length == 1 || sequence.size() != length || !is_utf8(sequence)) {
            // Only one byte is consumed, so decoding resumes at the next: in c3 41 the c3 is
            // escaped and the A survives.
            escape(text.substr(i, 1));
            ++i;
        } else {
            if (breaks_lines) {
                escape(sequence);
            } else {
                out += sequence;
            }
            i += length;
        }
    }
    return out;
}

std::string address_port(std::string_view address, std::uint16_t port) {
    const std::string host(address);
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

LogText connection_label(std::uint64_t id, std::string_view peer, std::string_view nick) {
    std::string label = std::to_string(id) + " " + std::string(peer);
    if (!nick.empty()) {
        label += " (" + std::string(nick) + ")";
    }
    return LogText(std::move(label), LogConnection{id, std::string(peer), std::string(nick)});
}

bool is_journal_stream(const char* journal_stream, int fd) {
    struct stat file {};
    if (journal_stream == nullptr || fstat(fd, &file) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char extra = 0;
    // The trailing %c must find nothing: 8:123 converts two fields and goes on to the comparison,
    // while 8:123x converts three and is refused.
    return std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &extra) == 2 &&
           device == static_cast<unsigned long long>(file.st_dev) &&
           inode == static_cast<unsigned long long>(file.st_ino);
}

std::string format_log_line(LogFormat format, bool journald, std::int64_t unix_ms, LogLevel level,
                            const LogText& text) {
    // syslog(3)'s priorities, which journald reads off the line's start.
    static constexpr const char* kPriority[] = {"<6>", "<4>", "<3>"};
    // The level is the index, so kPriority must keep LogLevel's order.
    std::string line = journald ? kPriority[static_cast<int>(level)] : "";
    if (format == LogFormat::text) {
        if (!journald) {
            line += iso_time_ms(unix_ms) + " " + std::string(level_name(level)) + " ";
        }
        return line + escape_control(text.text());
    }
    // Escaped first, every value is valid UTF-8 without line breaks; the
    // JSON writer then quotes it.
    nlohmann::ordered_json object = {
        {"time", iso_time_ms(unix_ms)}, {"level", level_name(level)}, {"message", escape_control(text.text())}};
    // An empty peer or nick leaves its key out, while the id is written even when 0.
    if (const std::optional<LogConnection>& connection = text.connection()) {
        object["connection"] = connection->id;
        if (!connection->peer.empty()) {
            object["peer"] = escape_control(connection->peer);
        }
        if (!connection->nick.empty()) {
            object["nick"] = escape_control(connection->nick);
        }
    }
    // By default dump() throws on invalid UTF-8, so a new field holding outside text must be
    // escaped like the others.
    return line + object.dump();
}

Logger stderr_logger(LogFormat format) {
    const bool journald = is_journal_stream(std::getenv("JOURNAL_STREAM"), fileno(stderr));
    return [format, journald](LogLevel level, const LogText& text) {
        using namespace std::chrono;
        const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        std::string line = format_log_line(format, journald, now, level, text);
        // The LF joins the line before the write, so another thread's output cannot land between
        // the two.
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
}

} // namespace quav_server
