/*
 * Turns the feature names of a welcome into a bit set, and a bit set back into the line that
 * answers it. Both directions walk kClientFeatures, so a row added there is read and announced
 * alike.
 */
#include "net/features.h"

#include <cstring>

#include "json/json.h"

const ClientFeature kClientFeatures[] = {
    {"history", kFeatureHistory},
    {"delete", kFeatureDelete},
    {"channels", kFeatureChannels},
    {"whisper", kFeatureWhisper},
    {"block", kFeatureBlock},
    {"report", kFeatureReport},
};
const int kClientFeatureCount = sizeof kClientFeatures / sizeof kClientFeatures[0];

namespace {

uint32_t bit_of(const char* name) {
    for (const ClientFeature& f : kClientFeatures) {
        if (std::strcmp(f.name, name) == 0) return f.bit;
    }
    // An unknown name adds no bit when OR-ed in.
    return 0;
}

} // namespace

int read_announced_features(const char* welcome, uint32_t* bits) {
    const char* p = json_obj_find(welcome, "features");
    if (!p || *p != '[') return 0;
    uint32_t found = 0;
    ++p;
    while ((p = json_array_next(p)) != nullptr) {
        if (*p == '"') {
            char name[32];
            if (!parse_json_string(&p, name, sizeof name)) break;
            found |= bit_of(name);
            continue;
        }
        const char* next = skip_json_value(p);
        // No progress means a malformed value; without this break the loop could stay on it. The
        // names found so far still count.
        if (next == p) break;
        p = next;
    }
    *bits = found;
    return 1;
}

size_t format_features_line(uint32_t bits, char* out) {
    size_t n = 0;
    auto put = [&](const char* text) {
        const size_t length = std::strlen(text);
        // The strict comparison keeps a byte for the final NUL. All six names make a line of 90
        // bytes, well within 256.
        if (n + length < kFeaturesLineSize) {
            std::memcpy(out + n, text, length);
            n += length;
        }
    };
    put("{\"type\":\"features\",\"features\":[");
    bool first = true;
    for (const ClientFeature& f : kClientFeatures) {
        // Bits 5 (1 + 4) give ["history","channels"].
        if (!(bits & f.bit)) continue;
        if (!first) put(",");
        put("\"");
        put(f.name);
        put("\"");
        first = false;
    }
    put("]}\n");
    out[n] = '\0';
    return n;
}
