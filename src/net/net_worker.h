// The network worker's hook for the subsystem that serves a host between
// socket calls: the file exchange registers its pump here, so the worker knows
// nothing of it.
//
// Thread and lock rules: net_worker_set_pump may be called from any thread,
// without g_rt.lock; the file exchange calls it on the host thread before it
// starts a run. Workers read the registration at every pump step, so a worker
// already running picks a new one up at its next step. The worker runs the
// pump on its own thread, never with g_rt.lock held, and at most one worker
// at a time is inside it (a worker that finds another one there skips it).
#pragma once

using NetWorkerPump = void (*)();

// Makes pump the function the worker runs at the start of every connection
// attempt and every pass of a connection, and before every 100 ms sleep; it
// replaces an earlier one. Null: the worker runs none (the start state).
void net_worker_set_pump(NetWorkerPump pump);
