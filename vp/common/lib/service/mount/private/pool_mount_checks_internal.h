// The checks of a pool's members before a mount, and a mount that asks first
// whether it is still wanted (pool_mount_bodies.cpp), for the service's own
// callers: each walks the pool's members itself; the members' availability on
// a reading of them, for the remount.
#pragma once

#include <cstdint>

#include "pool_mount_support_internal.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "vplib/vp_handles.h"

// Success QX_CODE_NOT_FOUND when no member was disowned, QX_CODE_FOUND when
// some were removed.
qx_result RemoveDisownedMembers(void* context, VP_POOL_HANDLE pool);
// A user-log line for each member whose identity file is missing or whose
// share cannot be reached.
qx_result LogCorruptedAndInaccessibleMembers(void* context, VP_POOL_HANDLE pool);

namespace talvek::service {
// The members' availability (VP_MEMBERS_*) on their statuses as read; false
// when a status or the walk (`walked`) failed.
bool members_availability(VP_POOL_HANDLE pool, const MemberFactsList& members, qx_result walked,
                          std::uint32_t* availability);
// Asked with the pool's mount lock held, before anything else: success to
// mount, success QX_CODE_NO to leave the pool as it is, or a failure.
using MountWanted = qx_result (*)(VP_POOL_HANDLE pool, const QXGUID& guid);
// vp_impl_MountPool, which is this with no question; the question's answer
// other than plain success is returned as is.
qx_result mount_pool_if_wanted(void* context, VP_POOL_HANDLE pool, std::uint32_t flags, MountWanted wanted);
} // namespace talvek::service
