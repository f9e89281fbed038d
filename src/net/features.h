// The protocol's additions this client understands, and their negotiation: a
// welcome that carries "features" names what the server supports; right
// after it the client answers with the names of those it understands too,
// {"type":"features","features":[...]}, and from then on uses them on this
// connection. A welcome without "features" is from a server of the original
// protocol: no features line goes to it, nor any other line it does not know.
//
// kClientFeatures is the one list of what this client understands; a new
// addition is a new row (and a bit).
//
// Thread rules: pure functions on their arguments; the network worker calls
// them while it applies a welcome.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    kFeatureHistory = 1u << 0,
    kFeatureDelete = 1u << 1,
    kFeatureChannels = 1u << 2,
    kFeatureWhisper = 1u << 3,
    kFeatureBlock = 1u << 4,
    kFeatureReport = 1u << 5,
};

struct ClientFeature {
    const char* name;
    uint32_t bit;
};

extern const ClientFeature kClientFeatures[];
extern const int kClientFeatureCount;

// 1 when the line has a top-level "features" array; *bits then holds the
// bits of the names in it that this client understands (unknown names and
// non-strings are passed over). 0, *bits untouched, otherwise.
int read_announced_features(const char* welcome, uint32_t* bits);

// Formats the features line with its LF for bits (names in table order) into
// out; returns its length. out holds kFeaturesLineSize bytes.
constexpr size_t kFeaturesLineSize = 256;
size_t format_features_line(uint32_t bits, char* out);
