// Moderation state: bans of nicknames, accounts and addresses, mutes of
// nicknames and accounts (shadow mutes among them), and the ban file that
// keeps bans across restarts. A plain object the room asks ("may this
// address connect?", "is this account muted?") and the admin commands
// change; no sockets.
//
// Nicknames are compared by moderation_key, so a ban or mute of "amy" also
// holds "Amy" and its look-alikes; an account is its join token's sub as
// written. A ban or mute with minutes 0 lasts until it is lifted; others end
// by themselves (Unix time, so a ban's end survives a restart). Expired
// entries are dropped when next looked at.
//
// The ban file holds one JSON object per line,
// {"kind":"nick"|"address"|"account","name":TEXT,"until":UNIX|0,"reason":TEXT},
// and is replaced whole (temporary file, then rename) after every change;
// damaged lines are skipped and counted. Mutes are kept in memory only.
//
// Threads: not thread-safe; the server's event loop calls everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "networks.h" // canonical_address and address_key: how a ban's target is told to be an address

namespace quav_server {

// The form in which nicknames are compared for bans and mutes: their
// look-alike key (nick_keys.h).
std::string moderation_key(std::string_view nick);

class Moderation {
public:
    enum class Kind { nick, address, account };
    // What an operator's target names: "account:SUB" an account, a text
    // that reads as an IPv4 or IPv6 address (canonical form) an address,
    // anything else a nickname.
    struct Target {
        Kind kind = Kind::nick;
        std::string name;
    };
    static Target target_of(const std::string& text);
    // The text target_of reads back as the same target.
    static std::string target_text(Kind kind, std::string_view name);
    // "nick", "address" or "account".
    static const char* kind_name(Kind kind);
    struct Mute {
        std::int64_t minutes = 0; // whole minutes left, rounded up
        bool shadow = false;      // lines shown to their sender only
    };
    struct Ban {
        Kind kind = Kind::nick;
        std::string name;       // the nickname or address as given
        std::int64_t until = 0; // Unix seconds; 0: until lifted
        std::string reason;
    };
    struct LoadReport {
        bool ok = false;
        std::string error;       // why the file could not be read
        std::size_t loaded = 0;  // bans in effect read from the file
        std::size_t skipped = 0; // lines that were not bans
    };

    explicit Moderation(Clock& clock) : clock_(clock) {}

    // Address bans hold an IPv6 address's network of its first `bits` bits
    // (address_key); set before the bans are loaded.
    void set_ipv6_prefix(unsigned bits) { ipv6_prefix_ = bits; }
    // What a canonical address counts as for address bans.
    std::string address_key(const std::string& address) const {
        return quav_server::address_key(address, ipv6_prefix_);
    }

    // The file bans are read from and written to; empty keeps them in memory.
    void set_ban_file(std::string path) { ban_file_ = std::move(path); }
    const std::string& ban_file() const { return ban_file_; }
    // Replaces the bans with the file's (a missing file holds none); on a
    // failure the bans in memory stay as they were. Without a ban file, ok.
    LoadReport load_bans();

    // Bans for minutes (0: until lifted), replacing a ban of the same name.
    // false with *error set when the ban file could not be written; the ban
    // holds all the same.
    bool ban(Kind kind, std::string_view name, std::int64_t minutes, std::string reason, std::string* error);
    // false when there was no such ban (*error stays empty) or the ban file
    // could not be written (*error set; the ban is lifted all the same).
    bool unban(Kind kind, std::string_view name, std::string* error);
    // The ban in effect on a nickname or address, if any.
    std::optional<Ban> ban_of(Kind kind, std::string_view name);
    std::vector<Ban> bans();

    // Mutes a nickname or account for minutes (at least 1), replacing a
    // mute of the same; shadow: its lines are shown to their sender only.
    void mute(Kind kind, std::string_view name, std::int64_t minutes, bool shadow);
    bool unmute(Kind kind, std::string_view name);
    // The mute in effect on a nickname or account, if any.
    std::optional<Mute> mute_of(Kind kind, std::string_view name);
    // A muted nickname's mute follows its client to its new nickname.
    void renamed(std::string_view old_nick, std::string_view new_nick);

private:
    using Key = std::pair<Kind, std::string>;
    Key key_of(Kind kind, std::string_view name) const;
    bool expired(std::int64_t until) const;
    std::int64_t until_after(std::int64_t minutes) const;
    bool save(std::string* error) const;

    Clock& clock_;
    std::string ban_file_;
    unsigned ipv6_prefix_ = kDefaultIpv6Prefix;
    std::map<Key, Ban> bans_;
    struct MuteEntry {
        std::int64_t until = 0;
        bool shadow = false;
    };
    std::map<Key, MuteEntry> mutes_;
};

} // namespace quav_server
