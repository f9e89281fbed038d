// Test seams in front of the real Linux platform backend (test programs that
// link a core made by quav_add_seams, such as quav_core_seams, instead of
// quav_core). Each seam can make one chosen call of a platform function fail,
// counts the calls, and a few switches change behaviour: the outbox wake-up
// signal off, sends that always report a full socket or always fail, a slow
// name resolution, a name standing for chosen addresses, one stalled wait for
// input. Threads, open sockets and sleeps are counted, so a test can wait for
// the worker to be inside a phase (a connect wait, a sleep between attempts)
// instead of sleeping and hoping it got there. Every control is atomic and may
// be used from any thread while the client runs.
#pragma once

enum SeamCall : int {
    kSeamResolve,
    kSeamSocketOpen,
    kSeamConnectStart,
    kSeamWaitConnected,
    kSeamWaitReadable,
    kSeamSend,
    kSeamRecv,
    kSeamThreadStart,
    kSeamCount,
};

const char* seam_name(SeamCall call);
// Clears every failure, count and switch.
void seam_reset();
// The n-th call of call from now on (n >= 1) fails once, with the failure
// result of that function (null list, no socket, FAILED, ERROR, null thread).
void seam_fail_nth(SeamCall call, int n);
// Calls made since the last seam_reset.
int seam_calls(SeamCall call);
// 1 once the failure set with seam_fail_nth has been delivered.
int seam_failed(SeamCall call);
// With false, plat_wake_signal does nothing: the worker sees queued lines only
// at the end of its 30 ms wait.
void seam_set_wake(bool enabled);
// With true, every send reports a full socket (would block).
void seam_stall_sends(bool stalled);
// Name resolution sleeps this long before resolving. seam_resolving() is 1
// once such a sleep has begun.
void seam_resolve_delay_ms(int ms);
int seam_resolving();
// With true, every send fails (as a broken connection does).
void seam_fail_sends(bool failing);
// The next wait for input sleeps ms first, deaf to any stop: a pass of the
// connection loop that outlasts a stop's wait. seam_stalled() is 1 once that
// sleep has begun.
void seam_stall_next_receive_wait(int ms);
int seam_stalled();
// Threads started through plat_thread_start that have not returned yet.
int seam_threads_running();
// Sleeps begun through plat_sleep_ms since the last reset. While a test runs
// only the client's worker sleeps there (between attempts, after a drop, in a
// send that waits for room, waiting for the socket slot), so a count that
// grew says the worker has entered such a wait.
int seam_sleeps();
// Sockets open now, and the most that were open at once since the last reset.
int seam_open_sockets();
int seam_most_open_sockets();
// Whatever name the client resolves stands for these numeric hosts, in this
// order (comma-separated, e.g. "127.0.0.2,127.0.0.1"), each with the port the
// client asked for: the address list the worker gets, as a name with several
// addresses would give it. Empty or null: names resolve as they are.
void seam_resolve_as(const char* hosts);
