// Start-up and shut-down of the service's library: wxWidgets for console
// use, the pool definition store, the busy list, the share connections list,
// the service's RPC server, the volume list and the kernel-call clients, in
// that order; a failed step undoes the earlier ones in reverse.
#pragma once

#include "qx/qx_result.h"
#include "qx/qx_rpc.h"

qx_result qx_VPLib_Initialize();
qx_result qx_VPLib_Uninitialize();

namespace talvek::service {

// Fills the seams of the lower rooms with the higher rooms' operations:
// removing pools unmounts, share polling and driver updates remount,
// automount mounts, and volume events reach the pools (talvekd's start-up).
void connect_rooms();

// Step 5 starts and step undo 4 stops the share connections list
// (vp_InitNetworkShareConnectionsList, vp_UninitNetworkShareConnectionsList);
// tests may stand their own calls in (a null call: the real one).
struct ShareListCalls {
    qx_result (*initialize)() = nullptr;
    void (*uninitialize)() = nullptr;
};
void set_share_list_calls(ShareListCalls calls);

// Tests: makes start-up step `step` (1..8) fail with `result` instead of
// running it (0 turns it off).
void set_vplib_failing_step(int step, qx_result result);

// Which steps are done now (bit n-1 for step n; step 2 holds no state and is
// never set). 0 after a rollback or shut-down.
unsigned vplib_started_steps();

// The service's RPC server while started, else null.
qx_rpc_server_handle vplib_rpc_server();

} // namespace talvek::service
