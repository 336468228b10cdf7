// Remounting a mounted pool with a new descriptor (members came, went or
// changed); a pool left without an online member is unmounted instead.
#include <string>

#include "pool_mount_checks_internal.h"
#include "pool_mount_steps_internal.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_store.h"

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

qx_result remount_held(VP_POOL_HANDLE pool, std::uint32_t force_close, const QXGUID& guid)
{
    void* const handle = static_cast<void*>(pool);
    std::uint32_t availability = 0;
    if (!vp_GetPoolMembersAvailability(nullptr, pool, &availability)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to determine the availability of the members of pool %p", handle);
        return qx_error(QX_CODE_GENERIC);
    }
    if (availability == VP_MEMBERS_NONE_ONLINE) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Unmounting pool %p because no members are available.", handle);
        const qx_result r = talvek::service::do_unmount_pool_held(nullptr, pool, 0, guid);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to unmount pool %p Result is %_r (%_z)", handle,
                   &r, &r);
        return r;
    }
    std::uint64_t total = 0;
    qx_result r = vp_impl_GetPoolStats(nullptr, pool, &total, nullptr, nullptr);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get pool stats for pool %p Result is %_r (%_z)",
               handle, &r, &r);
        return r;
    }
    std::uint8_t* table = nullptr;
    r = vp_GetPoolTableFromPoolDef(nullptr, pool, &table);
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
    QXGUID guid{};
    const qx_result r = vpd_GetPoolGUID(pool, &guid);
    if (qx_failed(r))
        return r;
    talvek::service::PoolMountHold hold(guid);
    return remount_held(pool, force_close, guid);
}
