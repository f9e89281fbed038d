// File exchange for hosts without native Lua modules: the boot file read by
// quav_ipc_start, and the exchange pump that serves cmd.txt, events.lua and
// state.lua in the exchange directory.
//
// Thread rules: ipc_pump runs only on the network worker thread, never with
// g_rt.lock held. quav_ipc_start and quav_ipc_stop run on the host thread that
// calls them.
#pragma once

// One pass of the exchange: commands in, events out, snapshot when changed.
// Does nothing unless the file exchange has been started.
void ipc_pump();

// The exported entry pair; both always return 0.
int ipc_start();
int ipc_stop();
