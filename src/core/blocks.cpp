/*
 * Hands callers a snapshot of the block list that outlives the lock.
 */
#include "core/blocks.h"

#include <cstring>

#include "core/runtime.h"

int copy_blocks_locked(char (*out)[kBlockNickSize]) {
    ASSERT_LOCKED();
    const int n = g_rt.block_count;
    std::memcpy(out, g_rt.blocks, sizeof g_rt.blocks[0] * static_cast<size_t>(n));
    return n;
}
