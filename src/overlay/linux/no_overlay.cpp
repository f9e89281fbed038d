// The Linux build has no overlay: the start sequence never starts its thread.
#include "core/runtime.h"

const int kHasOverlay = 0;

unsigned overlay_thread_entry(void*) { return 0; }
