// Look-alike keys of nicknames: two nicknames that a reader could take for
// one another have the same key. The room lets one key be online once, and
// bans and mutes hold a key rather than a spelling.
//
// The key is the confusable skeleton of Unicode TR39 (ICU's spoof checker)
// of the nickname after NFKC and case folding (ICU's NFKC_Casefold, which
// also drops default-ignorable characters) and traditional Chinese to
// simplified (ICU's "Traditional-Simplified"). So with "amy" online, "AMY",
// "аmy" with a Cyrillic а, "ａｍｙ" in full width, "amy" with a zero-width
// space and "arny" all have the key of "amy", and "管理員" that of "管理员". The key is for comparing only;
// the nickname shown stays as written.
//
// Limits: expects well-formed UTF-8 (hygiene.h); a text ICU cannot process
// is its own key. Threads: callable from any thread (each thread gets its
// own spoof checker on first use).
#pragma once

#include <string>
#include <string_view>

namespace quav_server {

std::string look_alike_key(std::string_view nick);

} // namespace quav_server
