// The optional parts of the protocol a connection may use: one table of
// what this server offers, by the names of the wire. The welcome lists every
// row; the client's features line ({"type":"features","features":[...]},
// right after the welcome) picks the ones it understands, and from then on
// the room sends that connection the lines of those features only. A client
// that sends no features line (1.0 and 1.1) gets none of them.
//
// A new feature is a new Feature and a new row; FeatureSet holds up to 32.
// No state; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol.h"

namespace quav_server {

enum class Feature : std::uint8_t {
    history, // history pages: {"type":"history",...} both ways
    deletes, // {"type":"delete","id":ID} after a moderator removed a line
    channels, // team, guild and public channels (channels.h)
    whisper,  // private lines between two players (whispers.h)
    report,  // {"type":"report",...} from the client, a system line back
    block,   // {"type":"block"|"unblock","nick":..} from the client, {"type":"blocks",...} back
};

struct FeatureRow {
    Feature feature;
    std::string_view name;
};

inline constexpr FeatureRow kFeatures[] = {
    {Feature::history, "history"},
    {Feature::deletes, "delete"},
    {Feature::channels, "channels"},
    {Feature::whisper, "whisper"},
    {Feature::report, "report"},
    {Feature::block, "block"},
};

class FeatureSet {
public:
    constexpr FeatureSet() = default;
    constexpr bool has(Feature feature) const { return (bits_ & bit(feature)) != 0; }
    constexpr void add(Feature feature) { bits_ |= bit(feature); }
    constexpr void remove(Feature feature) { bits_ &= ~bit(feature); }
    // The features in both sets.
    constexpr FeatureSet operator&(FeatureSet other) const {
        FeatureSet both;
        both.bits_ = bits_ & other.bits_;
        return both;
    }
    constexpr bool empty() const { return bits_ == 0; }
    friend constexpr bool operator==(FeatureSet, FeatureSet) = default;

private:
    static constexpr std::uint32_t bit(Feature feature) { return std::uint32_t{1} << static_cast<unsigned>(feature); }
    std::uint32_t bits_ = 0;
};

// Every feature of the table.
FeatureSet offered_features();
// The names of the features in table order, for the welcome.
json features_array(FeatureSet features);
// The features a features line's "features" member names that the server
// offers; unknown names, elements that are not strings and a member that
// is not an array count for nothing.
FeatureSet accepted_features(const json& message);

} // namespace quav_server
