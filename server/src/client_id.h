// How the server names a connection: an id given at accept, never reused
// while the server runs.
#pragma once

#include <cstdint>

namespace quav_server {

using ClientId = std::uint64_t;
inline constexpr ClientId kNobody = 0; // connection ids start at 1

} // namespace quav_server
