// Where the server's log lines go: one line a call, without its LF (log.h
// gives the one that writes to stderr). Called on the event-loop thread.
//
// A line has a level (info unless the caller names another) and a text. A
// text built from connection_label() (log.h) remembers the connection it
// names through concatenation ("join " + label + " ..."), so a structured
// sink can give the id, peer and nick as fields of their own; a plain string
// names none.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quav_server {

enum class LogLevel { info, warning, error };

// "info", "warning", "error".
std::string_view level_name(LogLevel level);

// The connection a line is about.
struct LogConnection {
    std::uint64_t id = 0;
    std::string peer; // "ADDR:PORT", or empty before it is known
    std::string nick; // empty before the hello
};

// A line's text and the connection it names, if any. Converts to the plain
// text wherever a std::string is wanted.
class LogText {
public:
    explicit LogText(std::string text) : text_(std::move(text)) {}
    LogText(std::string text, LogConnection connection)
        : text_(std::move(text)), connection_(std::move(connection)) {}

    const std::string& text() const { return text_; }
    const std::optional<LogConnection>& connection() const { return connection_; }
    operator const std::string&() const { return text_; }

    friend LogText operator+(std::string_view before, LogText after) {
        after.text_.insert(0, before);
        return after;
    }
    friend LogText operator+(LogText before, std::string_view after) {
        before.text_ += after;
        return before;
    }
    // The first connection named is the line's.
    friend LogText operator+(LogText before, const LogText& after) {
        before.text_ += after.text_;
        if (!before.connection_) {
            before.connection_ = after.connection_;
        }
        return before;
    }

private:
    std::string text_;
    std::optional<LogConnection> connection_;
};

class Logger {
public:
    using Sink = std::function<void(LogLevel, const LogText&)>;

    Logger() = default;
    // A sink that takes the level and the text with its connection.
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Logger> && std::invocable<F&, LogLevel, const LogText&>)
    Logger(F sink) : sink_(std::move(sink)) {}
    // A sink that takes the plain text only (the level is dropped).
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Logger> && std::invocable<F&, const std::string&>)
    Logger(F sink)
        : sink_([sink = std::move(sink)](LogLevel, const LogText& text) mutable { sink(text.text()); }) {}

    void operator()(LogLevel level, const LogText& text) const {
        if (sink_) {
            sink_(level, text);
        }
    }
    void operator()(LogLevel level, const std::string& text) const { (*this)(level, LogText(text)); }
    void operator()(const LogText& text) const { (*this)(LogLevel::info, text); }
    void operator()(const std::string& text) const { (*this)(LogLevel::info, LogText(text)); }

private:
    Sink sink_;
};

inline std::string_view level_name(LogLevel level) {
    switch (level) {
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    case LogLevel::info:
        break;
    }
    return "info";
}

} // namespace quav_server
