// Work talvekd does once the library is up, supplied by other parts of the
// service as they are linked in: reading the pool definitions and the share
// polling thread. A null call is skipped.
#pragma once

#include "qx/qx_result.h"

namespace talvek::talvekd {

struct Hooks {
    qx_result (*reload_all_pools)() = nullptr; // vp_impl_ReloadAllPools
    qx_result (*start_share_polling)() = nullptr;
    void (*stop_share_polling)() = nullptr;
};
extern Hooks g_hooks;

// The share polling thread (vp_NetworkSharePollingThreadProc); the stop
// returns once the thread has ended.
qx_result start_share_polling();
void stop_share_polling();

} // namespace talvek::talvekd
