// The players this one blocks, as the server of the current connection last
// listed them ({"type":"blocks","nicks":[...]}, net/safety.h): at most 100
// nicknames, in the server's order. The server enforces the blocks (it stops
// delivering the blocked players' lines); the client only shows the list. It
// is emptied when a connection ends; the next server's list replaces it.
//
// Thread and lock rules: the _locked functions run with g_rt.lock held (the
// network worker writes the list, the bindings and the overlay read it).
#pragma once

constexpr int kBlockCapacity = 100;
constexpr int kBlockNickSize = 96; // a nickname as the client keeps one (95 bytes)

// Copies the list into out (kBlockCapacity entries); returns the count.
int copy_blocks_locked(char (*out)[kBlockNickSize]);
