// The mount and unmount steps for a caller that already holds the pool's
// mount lock: do_mount_pool_held (pool_disk_mount_step.cpp) and
// do_unmount_pool_held (pool_unmount_step.cpp).
#pragma once

#include <cstdint>

#include "pool_mount_lock_internal.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_result.h"
#include "vplib/vp_handles.h"

namespace talvek::service {

// `facts` are the pool's, read once for the whole mount with its members'
// stats and sizes; the second step this step admits takes them too.
qx_result do_mount_pool_held(void* context, VP_POOL_HANDLE pool, std::uint32_t flags, PoolMountHold& hold,
                             const PoolFacts& facts);
qx_result do_unmount_pool_held(void* context, VP_POOL_HANDLE pool, std::uint32_t flags, const QXGUID& guid);

} // namespace talvek::service
