// One row of the table ./scripts/bench prints. Every benchmark program ends
// by printing its figures this way, each beside the anchor it was measured
// against in the same run and with its aim, so the script only collects and
// lays out lines and a new benchmark adds rows without touching it.
//
// A row is one line: "BENCH-ROW", then tab-separated fields: group, figure,
// value, unit, anchor, anchor value, ratio (value / anchor value, 0 without an
// anchor), aim, "met", "NOT met" or "-" (no aim), and a note (the machine's
// load average during the runs, say; may be empty). Names hold no tabs.
//
// An anchor that fell behind (a peer that did not deliver everything it was
// given while the figure's program did) is beaten whatever the ratio: a
// RatioAtMost aim against it is met.
#pragma once

#include <cstdio>

enum class BenchAim { None, RatioAtMost, RatioAtLeast, ValueAtMost, ValueAtLeast };

struct BenchRow {
    const char* group;
    const char* figure;
    double value;
    const char* unit;
    const char* anchor; // "" when the figure stands alone
    double anchor_value;
    BenchAim aim;
    double bound;
    const char* note = "";
    bool anchor_fell_behind = false;
};

// Prints the row and returns whether its aim is met (true without an aim).
inline bool print_bench_row(const BenchRow& r) {
    const double ratio = r.anchor_value > 0 ? r.value / r.anchor_value : 0;
    bool met = true;
    char aim[64] = "-";
    switch (r.aim) {
    case BenchAim::None:
        break;
    case BenchAim::RatioAtMost:
        met = r.anchor_fell_behind || (r.anchor_value > 0 && ratio <= r.bound);
        std::snprintf(aim, sizeof aim, "ratio <= %g", r.bound);
        break;
    case BenchAim::RatioAtLeast:
        met = r.anchor_value > 0 && ratio >= r.bound;
        std::snprintf(aim, sizeof aim, "ratio >= %g", r.bound);
        break;
    case BenchAim::ValueAtMost:
        met = r.value > 0 && r.value <= r.bound;
        std::snprintf(aim, sizeof aim, "<= %g %s", r.bound, r.unit);
        break;
    case BenchAim::ValueAtLeast:
        met = r.value >= r.bound;
        std::snprintf(aim, sizeof aim, ">= %g %s", r.bound, r.unit);
        break;
    }
    std::printf("BENCH-ROW\t%s\t%s\t%.6g\t%s\t%s\t%.6g\t%.4g\t%s\t%s\t%s\n", r.group, r.figure, r.value, r.unit,
                r.anchor, r.anchor_value, ratio, aim, r.aim == BenchAim::None ? "-" : met ? "met" : "NOT met", r.note);
    std::fflush(stdout);
    return met;
}
