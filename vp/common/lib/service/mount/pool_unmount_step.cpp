// Unmounting a pool: umount2 at the mount point the store recorded (after a
// restart of the service, the pool disk's fuse.kova mount), then the store's
// mount point cleared, the disk destroyed, every member of the definition
// shown and the mount point folder removed.
#include <string>

#include "pool_mount_steps_internal.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_log.h"
#include "store_hold.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volume_notify.h"

namespace talvek::service {

qx_result do_unmount_pool_held(void*, VP_POOL_HANDLE pool, std::uint32_t flags, const QXGUID& guid)
{
    const std::string name = pool_display_name(pool);
    std::string mount_point;
    qx_result r = pool_mount_point(pool, guid, &mount_point);
    if (qx_succeeded(r)) {
        // The disk's unmount is ours, not news from outside. Without a disk
        // in kovabd there is no name to silence, and the unmount goes on.
        std::string bsd_name;
        if (qx_failed(pool_disk_bsd_name(guid, &bsd_name)))
            bsd_name.clear();
        IgnoredVolume quiet(bsd_name);
        r = unmount_pool_fs(guid, mount_point.c_str(),
                            (flags & VP_UNMOUNT_FORCED) != 0 ? VP_UNMOUNT_FORCE : 0);
    }
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to unmount pool (%s) (DADiskUnmount() failed) Result is %_r (%_z)", name.c_str(), &r,
               &r);
        return r;
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Successfully unmounted pool '%s'", name.c_str());
    r = vpd_SetPoolMountPoint(pool, nullptr);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "vpd_SetPoolMountPoint() failed to set NULL for mount path. Result is %_r (%_z)", &r, &r);
    r = qx_lpc_vp_bd_destroy_disk(&guid);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to destroy disk for pool %s Result is %_r (%_z)",
               name.c_str(), &r, &r);
    r = show_definition_members(pool);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vplib_hide_show_volumes() failed. Result is %_r (%_z)", &r,
               &r);
    remove_mount_folder(mount_point);
    return qx_success();
}

} // namespace talvek::service

qx_result vp_DoUnmountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    QXGUID guid{};
    const qx_result r = vpd_GetPoolGUID(pool, &guid);
    if (qx_failed(r))
        return r;
    talvek::service::PoolMountHold hold(guid);
    return talvek::service::do_unmount_pool_held(context, pool, flags, guid);
}
