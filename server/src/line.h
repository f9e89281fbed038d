// One complete protocol line with its LF, built once and shared by every
// recipient; immutable, so any thread may read it.
#pragma once

#include <memory>
#include <string>

namespace quav_server {

using Line = std::shared_ptr<const std::string>;

} // namespace quav_server
