// Look-alike keys of nicknames: two nicknames that a reader could take for
// one another have the same key, and the room lets one key be online once.
//
// The key is the confusable skeleton of Unicode TR39 (ICU's spoof checker)
// of the nickname after NFKC and case folding (ICU's NFKC_Casefold, which
// also drops default-ignorable characters). So with "amy" online, "AMY",
// "аmy" with a Cyrillic а, "ａｍｙ" in full width, "amy" with a zero-width
// space and "arny" all have the key of "amy". The key is for comparing only;
// the nickname shown stays as written.
//
// Limits: expects well-formed UTF-8 (hygiene.h); a text ICU cannot process
// is its own key. Threads: one object per thread (the checker is not shared);
// the room's event loop owns the server's.
#pragma once

#include <string>
#include <string_view>

struct USpoofChecker;

namespace quav_server {

class NickKeys {
public:
    NickKeys();
    ~NickKeys();
    NickKeys(const NickKeys&) = delete;
    NickKeys& operator=(const NickKeys&) = delete;

    std::string key(std::string_view nick) const;

private:
    USpoofChecker* checker_ = nullptr;
};

} // namespace quav_server
