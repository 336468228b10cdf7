// Remounting a mounted pool with a new descriptor (members came, went or
// changed); a pool left without an online member is unmounted instead.
#include <string>

#include "pool_mount_checks_internal.h"
#include "pool_mount_lock_internal.h"
#include "pool_mount_steps_internal.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_mount.h"

namespace {

// An errno answer of the pool file system becomes the internal code the
// errno maps to, when there is one.
qx_result internal_code_of(qx_result r)
{
    if (qx_result_space_of(r) != QX_SPACE_ERRNO && qx_result_space_of(r) != QX_SPACE_LINUX)
        return r;
    const qx_result mapped = qx_errno_to_result(static_cast<int>(qx_result_code(r)));
    return qx_result_space_of(mapped) == QX_SPACE_INTERNAL ? mapped : r;
}

qx_result remount_held(std::uint32_t force_close, const talvek::service::PoolFacts& facts)
{
    VP_POOL_HANDLE pool = facts.pool;
    const QXGUID& guid = facts.guid;
    void* const handle = static_cast<void*>(pool);
    std::uint32_t availability = 0;
    if (!talvek::service::members_availability(pool, facts.members, facts.members_read, &availability)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to determine the availability of the members of pool %p", handle);
        return qx_error(QX_CODE_GENERIC);
    }
    // A pool whose last member left has nothing to show either: remounted
    // with no member, its root would only answer "stale file handle".
    if (availability == VP_MEMBERS_NONE_ONLINE || availability == VP_MEMBERS_NONE) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Unmounting pool %p because no members are available.", handle);
        const qx_result r = talvek::service::do_unmount_pool_held(nullptr, pool, 0, guid);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to unmount pool %p Result is %_r (%_z)", handle,
                   &r, &r);
        return r;
    }
    std::uint64_t total = 0;
    qx_result r = talvek::service::pool_total_of(facts, &total);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get pool stats for pool %p Result is %_r (%_z)",
               handle, &r, &r);
        return r;
    }
    std::uint8_t* table = nullptr;
    r = talvek::service::pool_descriptor_of(facts, &table);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to build the table describing pool %p Result is %_r (%_z)", handle, &r, &r);
        return r;
    }
    qx_memory_ptr<std::uint8_t> descriptor(table);
    qx_put_le32(table + talvek::vpcore::desc::kForce, force_close);
    char device[1024] = {};
    r = vplib_get_pool_device_path(&guid, device, sizeof device);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to get pool (%p) device path. Result is %_r (%_z)",
               handle, &r, &r);
        return r;
    }
    std::string mount_point;
    r = talvek::service::pool_mount_point(pool, guid, &mount_point);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the mount point of pool %p Result is %_r (%_z)",
               handle, &r, &r);
        return r;
    }
    r = qx_fs_mount(VP_POOL_FS_TYPE, device, mount_point.c_str(), VP_MOUNT_UPDATE, &guid, qx_get_le32(table),
                    table);
    if (qx_failed(r)) {
        r = internal_code_of(r);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to remount pool Result is %_r (%_z)", &r, &r);
        return r;
    }
    const qx_result sized = qx_lpc_vp_bd_set_disksize(&guid, total);
    if (qx_failed(sized))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to set disk size of pool %p Result is %_r (%_z)",
               handle, &sized, &sized);
    return qx_success();
}

} // namespace

qx_result vp_UpdatePoolPropertiesInDriver(VP_POOL_HANDLE pool, std::uint32_t force_close)
{
    // The pool read once for the whole remount, as a mount reads it; the
    // members once the lock is held, so that a wait for a running mount
    // leaves no stale member list behind.
    talvek::service::PoolFacts facts;
    const qx_result r = talvek::service::read_pool_facts(pool, false, &facts);
    if (qx_failed(r))
        return r;
    talvek::service::PoolMountHold hold(facts.guid);
    facts.members_read = talvek::service::walk_members(pool, &facts.members);
    // Each member's stats once: its status for the availability and the
    // descriptor, its sizes for the disk.
    talvek::service::read_member_stats(nullptr, &facts.members, true);
    return remount_held(force_close, facts);
}
