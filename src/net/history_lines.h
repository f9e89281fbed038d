// Room lines as servers send them in arrays: a welcome's "history" and a
// history page's "lines", each element {"id":..,"ts":..,"nick":..,"text":..}.
//
// Limits: an element longer than 4095 bytes, one without a text, and anything
// that is not an object are passed over; texts are cut to 1023 bytes and
// nicks to 95; a missing or non-positive ts reads as the current time. When
// the array holds more elements than the caller's room, the newest are kept.
//
// Thread rules: touches only its arguments; the network worker calls it.
#pragma once

#include "core/rings.h"

// Reads the array of member key of line into out (capacity entries), oldest
// first. -1 when the member is no array; else the number of entries read.
int read_history_array(const char* line, const char* key, HistoryEntry* out, int capacity);
