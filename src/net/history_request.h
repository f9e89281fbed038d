// Asking for older room lines, and the answers: {"type":"history",
// "before":ID,"limit":N} to a server that announced "history", answered by
// {"type":"history","before":ID,"lines":[...],"more":true|false}. The
// host's answer becomes one "history" event (its lines and more come from
// the host's page slot, core/pages.h); the overlay's waits in its slot; the
// resume's is merged (net/resume.h).
//
// Thread and lock rules: request_history and request_overlay_page take
// g_rt.lock themselves (any thread, without it); on_history_page_locked runs
// with it held on the network worker.
#pragma once

#include <cstdint>

// The newest limit lines (1 to 100; other values are taken as 50 when 0 or
// less, 100 when larger) older than before; before 0 or less means the oldest
// room line held (or, with none held, the newest lines there are). 1 when the
// request was queued; 0 while not connected, when the server cannot page, or
// while the host's previous page is neither answered and taken nor dropped
// with its connection.
int request_history(int64_t before, int limit);

// The overlay's page of 100 lines before `before`; the same refusals.
int request_overlay_page(int64_t before);

// Applies a "history" line: finds the request it answers and hands it on.
void on_history_page_locked(const char* line);
