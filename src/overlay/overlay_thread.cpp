// The overlay window is not built yet: its thread ends at once, as when the
// window cannot be created, so no overlay exists in the run.
#include "core/runtime.h"
#include "overlay/overlay.h"

const int kHasOverlay = 1;

unsigned overlay_thread_entry(void*) { return 0; }
