// The pool busy list (long operations announce a mounted pool as busy and
// keep it so by heartbeat) and the volume list (GUID -> context pointer).
#pragma once

#include <cstdint>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_time.h"
#include "vplib/vp_service_contract.h" // VP_POOL_BUSY_STATUS
#include "vplib/vp_store.h"
// An entry whose last heartbeat is this old or older is dropped by a query.
inline constexpr std::uint64_t VP_POOL_BUSY_EXPIRY_MS = 5001;

qx_result vp_InitPoolBusyList();
void vp_UninitPoolBusyList();
// Replaces any entry of the pool by one with `status` (one step: two adds at
// once leave one entry).
qx_result vp_PoolBusyListAdd(VP_POOL_HANDLE pool, std::uint32_t status);
// QX_CODE_NOT_FOUND when the pool has no entry.
qx_result vp_PoolBusyListRemove(VP_POOL_HANDLE pool);
// QX_CODE_GENERIC when the pool has no entry.
qx_result vp_PoolBusyListHeartbeat(VP_POOL_HANDLE pool);
// Always success; an expired entry answers 0 and is dropped (a member
// release's end clears the pool's being-released flags).
qx_result vp_PoolBusyListQuery(VP_POOL_HANDLE pool, std::uint32_t* status);
void vp_PoolBusyListClear();

qx_result vp_volume_list_initialize();
qx_result vp_volume_list_uninitialize();
qx_result vp_volume_list_add(const QXGUID& guid, void* context);
// QX_CODE_DOES_NOT_EXIST when no entry has the GUID.
qx_result vp_volume_list_get_context(const QXGUID& guid, void** context);
qx_result vp_volume_list_remove(const QXGUID& guid);

namespace talvek::service {
// Tests stand another uptime clock in (null restores qx_time_get_uptime).
using UptimeClock = qx_result (*)(qx_time* now);
void set_busy_list_clock(UptimeClock clock);
} // namespace talvek::service
