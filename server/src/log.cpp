#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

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
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        const std::string_view sequence = text.substr(i, length);
        // C1 controls (NEL among them) and the line and paragraph separators
        // end a line for some readers; a byte outside UTF-8 goes alone.
        const bool c1 = sequence.size() == 2 && byte == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0;
        const bool breaks_lines = c1 || sequence == "\u2028" || sequence == "\u2029";
        if (length == 1 || sequence.size() != length || !is_utf8(sequence)) {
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

std::string connection_label(std::uint64_t id, std::string_view peer, std::string_view nick) {
    std::string label = std::to_string(id) + " " + std::string(peer);
    if (!nick.empty()) {
        label += " (" + std::string(nick) + ")";
    }
    return label;
}

Logger stderr_logger() {
    return [](const std::string& text) {
        using namespace std::chrono;
        const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        std::string line = iso_time_ms(now);
        line.push_back(' ');
        line += escape_control(text);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
}

} // namespace quav_server
