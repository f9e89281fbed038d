/*
 * Keeps three maps in step (connection to key, key to connection, key to nickname) and hands the
 * nicknames to the bus after a change. A whisper is published on the bus even when its recipient
 * is on this node; connections receive it through deliver, not from send directly. Refusals go
 * back to the sender through a callback, at once for a local recipient and after the bus answers
 * for a remote one.
 */
#include "whispers.h"

#include <utility>
#include <vector>

#include "nick_keys.h"
#include "protocol.h"

namespace quav_server {

std::string whisper_line(const Whisper& whisper) {
    return to_line(json{{"type", "whisper"},
                        {"id", whisper.id},
                        {"ts", whisper.ts},
                        {"from", whisper.from},
                        {"to", whisper.to},
                        {"text", whisper.text}});
}

Whispers::Whispers(ChannelBus& bus, Deliver deliver, Refuse refuse)
    : bus_(bus), deliver_(std::move(deliver)), refuse_(std::move(refuse)) {}

void Whispers::enter(ClientId id, const std::string& key, const std::string& nick) {
    // On a rename the entries under the old key go first; left behind, they would still route
    // whispers for the old name to this connection.
    if (const auto old = keys_.find(id); old != keys_.end()) {
        holders_.erase(old->second);
        nicks_.erase(old->second);
    }
    keys_[id] = key;
    holders_[key] = id;
    nicks_[key] = nick;
    changed();
}

void Whispers::remove(ClientId id) {
    const auto found = keys_.find(id);
    if (found == keys_.end()) {
        return;
    }
    holders_.erase(found->second);
    nicks_.erase(found->second);
    keys_.erase(found);
    changed();
}

void Whispers::changed() { bus_.set_whisperers(nicks_); }

void Whispers::send(ClientId from, Whisper whisper, const std::string& to_key, ClientId local_recipient) {
    if (local_recipient != kNobody) {
        if (!takes(local_recipient)) {
            refuse_(from, Error::no_whisper);
            return;
        }
        bus_.publish_whisper(std::move(whisper));
        return;
    }
    // The answer may come after the sender left, or after this object is gone.
    bus_.whisper_reach(to_key, [this, alive = std::weak_ptr<const bool>(alive_), from,
                                whisper = std::move(whisper)](ChannelBus::Reach reach, const std::string& nick) mutable {
        // alive is tested first because takes reads this object's maps. A sender no longer
        // registered gets neither a refusal nor its whisper sent.
        if (alive.expired() || !takes(from)) {
            return;
        }
        switch (reach) {
        case ChannelBus::Reach::yes:
            // With an empty nick the whisper keeps the recipient name it was sent with.
            if (!nick.empty()) {
                whisper.to = nick;
            }
            bus_.publish_whisper(std::move(whisper));
            return;
        case ChannelBus::Reach::no_whisper:
            refuse_(from, Error::no_whisper);
            return;
        case ChannelBus::Reach::offline:
            refuse_(from, Error::offline);
            return;
        }
    });
}

void Whispers::deliver(const Whisper& whisper) {
    const Line line = std::make_shared<const std::string>(whisper_line(whisper));
    // The keys are worked out again from the names in the whisper, so a connection is found only
    // if enter was given the key look_alike_key makes for that name.
    const auto to = holders_.find(look_alike_key(whisper.to));
    const auto from = holders_.find(look_alike_key(whisper.from));
    if (to != holders_.end()) {
        deliver_(to->second, whisper, line);
    }
    // Whispering to oneself finds the same connection on both sides; the second test keeps the
    // line from arriving twice.
    if (from != holders_.end() && (to == holders_.end() || from->second != to->second)) {
        deliver_(from->second, whisper, line);
    }
}

} // namespace quav_server
