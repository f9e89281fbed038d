/*
 * Translates between feature sets and their JSON names through kFeatures, the one table all three
 * functions loop over, so a row added there is offered, written and accepted alike.
 */
#include "wire_features.h"

namespace quav_server {

FeatureSet offered_features() {
    FeatureSet all;
    for (const FeatureRow& row : kFeatures) {
        all.add(row.feature);
    }
    return all;
}

json features_array(FeatureSet features) {
    json names = json::array();
    for (const FeatureRow& row : kFeatures) {
        if (features.has(row.feature)) {
            names.push_back(row.name);
        }
    }
    return names;
}

FeatureSet accepted_features(const json& message) {
    FeatureSet accepted;
    const auto names = message.find("features");
    if (names == message.end() || !names->is_array()) {
        return accepted;
    }
    for (const json& name : *names) {
        // Skipped without rejecting the rest of the list; get_ref below would throw on a
        // non-string. A name with no matching row adds nothing.
        if (!name.is_string()) {
            continue;
        }
        for (const FeatureRow& row : kFeatures) {
            if (name.get_ref<const std::string&>() == row.name) {
                accepted.add(row.feature);
            }
        }
    }
    return accepted;
}

} // namespace quav_server
