#include "ipc/ipc.h"

#include "core/runtime.h"

// The exchange files are not served yet: the pump has nothing to do, and the
// exported pair starts and stops nothing.
void ipc_pump() {}

int ipc_start() { return 0; }

int ipc_stop() { return 0; }
