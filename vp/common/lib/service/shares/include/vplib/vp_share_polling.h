// The share polling thread: every 2 seconds it checks every network member of
// every loaded pool, reconnects unreachable ones with stored credentials, and
// brings mounted pools whose members came or went up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "qx/qx_result.h"
#include "vplib/vp_store.h"

// Made and owned by the service's host.
struct VP_SHARE_POLLING_THREAD_CONTEXT {
    std::atomic<std::uint32_t>* stop = nullptr; // non-zero ends the thread
    std::mutex* exit_mutex = nullptr;           // held by the thread while it runs
    std::recursive_mutex* pass_mutex = nullptr; // held during each pass
    std::uint32_t disabled = 0;                 // non-zero: passes are skipped (under pass_mutex)
};

using VP_SHARE_ACCESS_MAP = std::map<VP_MEMBER_HANDLE, bool>;
using VP_POOL_SET = std::set<VP_POOL_HANDLE>;

void vp_NetworkSharePollingThreadProc(VP_SHARE_POLLING_THREAD_CONTEXT* context);
// Waits for a pass in progress; a holder of the store's lock must not call it.
void vp_NetworkSharePollingThreadProcTempDisable();
void vp_NetworkSharePollingThreadProcTempEnable();

// Reachability of every network member, reconnection of the unreachable ones
// and the appearance of the reachable ones (the store's lock held by the caller).
qx_result vp_TryToMakeNetworkMembersAvailable(VP_SHARE_ACCESS_MAP* access, VP_POOL_SET* pools);

// Connects every network member whose server has stored credentials (the
// host runs it once at start); the last failure, or success.
qx_result vp_ConnectToAllNetworkShares();

namespace talvek::service {
// How a mounted pool gets a new member list (the pool mount code fills it);
// without one, changed pools are only logged.
using PoolRemountFunction = qx_result (*)(VP_POOL_HANDLE pool);
void set_pool_remount_function(PoolRemountFunction function);
// Remounts a mounted pool with its new member list through that function
// (vp_UpdatePoolPropertiesInDriver with the force-close flag); QX_CODE_NOT_IMPLEMENTED without one.
qx_result remount_pool(VP_POOL_HANDLE pool);
// Milliseconds between passes (2000); tests shorten it.
void set_share_polling_interval_ms(std::uint32_t milliseconds);
} // namespace talvek::service
