/*
 * Looks refusals up by using the Error's value as an index into kErrors, and builds the texts that
 * carry a figure or a reason. A static_assert checks at compile time that each row sits at its own
 * Error's index.
 */
#include "errors.h"

#include <cstddef>

#include "hygiene.h"
#include "protocol.h"
#include "text.h"

namespace quav_server {

namespace {

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < std::size(kErrors); ++i) {
        if (static_cast<std::size_t>(kErrors[i].error) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order(), "kErrors has one row per Error, in its order");

constexpr std::string_view kReasonSeparator = "：";

} // namespace

const ErrorRow& error_row(Error error) { return kErrors[static_cast<std::size_t>(error)]; }

std::string error_line(Error error, std::string_view text) {
    const ErrorRow& row = error_row(error);
    return error_line(text.empty() ? row.text : text, row.code, row.final);
}

std::string muted_text(std::int64_t minutes) {
    return std::string(kErrMuted) + "（剩余 " + std::to_string(minutes) + " 分钟）";
}

std::string with_reason(Error error, std::string_view reason) {
    std::string text(error_row(error).text);
    const std::string cleaned = clean_text(reason);
    if (cleaned.empty()) {
        return text;
    }
    // Bytes left for the reason. The row's text and the separator together must stay below
    // kClientTextBytes, or this unsigned subtraction wraps to a huge number.
    const std::size_t room = kClientTextBytes - text.size() - kReasonSeparator.size();
    text += kReasonSeparator;
    text += clean_text(cut_text(cleaned, kClientTextBytes, room));
    return text;
}

} // namespace quav_server
