// The error line a test expects for a refusal text: the code of the row of
// errors.h whose text begins it (the longest such row), and "final" when that
// row is final.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "errors.h"
#include "protocol.h"

namespace quav_server::testing {

inline json error_json(std::string_view text) {
    const ErrorRow* found = nullptr;
    for (const ErrorRow& row : kErrors) {
        if (text.starts_with(row.text) && (found == nullptr || row.text.size() > found->text.size())) {
            found = &row;
        }
    }
    EXPECT_NE(found, nullptr) << "no error row for " << text;
    json line{{"type", "error"}, {"text", text}, {"code", found != nullptr ? found->code : ""}};
    if (found != nullptr && found->final) {
        line["final"] = true;
    }
    return line;
}

} // namespace quav_server::testing
