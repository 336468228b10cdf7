// The operations that hide or show one volume and that push a loaded pool's
// present state to the pool file system.
#include <atomic>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_log.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_pool_operations.h"

namespace {

// Hides or shows a single volume and pushes the properties of mounted pools through a registered
// function. Both volume operations meet in hide_or_show, which first obtains a GUID and then calls
// vplib_hide_show_volume with it. The pool update asks for the mount status first and calls the
// function held in g_update only for a mounted pool, so set_pool_properties_update must have run
// before such an update can succeed. The variant for all pools copies the handles under the
// store's lock and then updates them one by one.
std::atomic<talvek::service::PoolPropertiesUpdate> g_update{nullptr};

// The member's GUID, or a fresh one for a volume named by path only.
qx_result volume_guid(const qx_char* mount_path, VP_MEMBER_HANDLE member, bool hide, QXGUID* guid)
{
    // A member brings its stored GUID. Without one, each call makes a new GUID, so hiding and
    // later showing the same path carry different GUIDs and have only the path in common.
    if (member != nullptr) {
        const qx_result r = vpd_GetMemberGUID(member, guid);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the GUID of volume %_s Result is %_r (%_z)",
                   mount_path, &r, &r);
        return r;
    }
    const qx_result r = qx_guid_generate(guid);
    if (qx_failed(r)) {
        // The flag changes nothing but the wording of the log line; the failure returned is the
        // same.
        if (hide)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to generate a temporary GUID to hide volume %_s Result is %_r (%_z)", mount_path,
                   &r, &r);
        else
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to generate a temporary GUID to show volume %_s Result is %_r (%_z)", mount_path,
                   &r, &r);
    }
    return r;
}

qx_result hide_or_show(const qx_char* mount_path, VP_MEMBER_HANDLE member, bool hide)
{
    QXGUID guid{};
    qx_result r = volume_guid(mount_path, member, hide, &guid);
    if (qx_failed(r))
        return r;
    r = vplib_hide_show_volume(&guid, mount_path, hide ? 1 : 0, 0);
    if (qx_failed(r)) {
        if (hide)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "vplib_hide_show_volume() failed to hide volume with guid %_g and mount path '%_s'. "
                   "Result is "
                   "%_r (%_z)",
                   &guid, mount_path, &r, &r);
        else
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "vplib_hide_show_volume() failed to show volume with guid %_g and mount path '%_s'. "
                   "Result is "
                   "%_r (%_z)",
                   &guid, mount_path, &r, &r);
    }
    return r;
}

// The loaded pools, taken under the store's lock; each is updated without
// it, since a remount takes the pool's mount lock before the store's.
std::vector<VP_POOL_HANDLE> loaded_pools()
{
    std::vector<VP_POOL_HANDLE> pools;
    vpd_AcquireVPDefLock();
    // The loop needs no increment, since vpd_GetPool moves the handle on within the condition.
    for (VP_POOL_HANDLE pool = nullptr; qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr;)
        pools.push_back(pool);
    vpd_ReleaseVPDefLock();
    return pools;
}

} // namespace

namespace talvek::service {
void set_pool_properties_update(PoolPropertiesUpdate update)
{
    // Storing null withdraws the function; updates of mounted pools then fail with
    // QX_CODE_NOT_IMPLEMENTED.
    g_update.store(update);
}
} // namespace talvek::service

qx_result vp_impl_HideVolume(void*, const qx_char* mount_path, VP_MEMBER_HANDLE member, std::uint32_t type)
{
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "The mount path of the volume that will be hidden must be specified");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // The type serves this check alone and is not passed on: a null member with type 0 is refused,
    // while a null member with type 1 goes ahead under a temporary GUID.
    if (member == nullptr && type == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Either the member handle or the volume type must be passed to this function");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    return hide_or_show(mount_path, member, true);
}

qx_result vp_impl_ShowVolume(void*, const qx_char* mount_path, VP_MEMBER_HANDLE member, std::uint32_t,
                             const qx_char*)
{
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "You must specify the mount path of the volume that will be shown");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // Unlike hiding, showing needs neither a member nor a type; a path alone is enough, and the
    // last two arguments are ignored.
    return hide_or_show(mount_path, member, false);
}

qx_result vp_impl_UpdatePoolPropertiesInDriver(VP_POOL_HANDLE pool, std::int32_t force_close)
{
    std::uint32_t status = VP_POOL_NOT_MOUNTED;
    qx_result r = vp_impl_GetPoolStats(nullptr, pool, nullptr, nullptr, &status);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the status of pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    // A pool that is not mounted has nothing to update, which counts as success. This lets the
    // walk over all loaded pools pass each one here without sorting out the unmounted ones first.
    if (status != VP_POOL_MOUNTED)
        return qx_success();
    // The pointer is read once into a local, so the null test and the call see the same function
    // even if another thread replaces it in between.
    const talvek::service::PoolPropertiesUpdate update = g_update.load();
    r = update != nullptr ? update(pool, static_cast<std::uint32_t>(force_close))
                          : qx_error(QX_CODE_NOT_IMPLEMENTED);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to set the new pool table for pool %p Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
    return r;
}

qx_result vp_UpdatePropertiesOfAllMountedPoolsInDriver(std::int32_t force_close)
{
    qx_result result = qx_success();
    // A pool that fails is logged and the walk goes on, so it does not keep the later pools from
    // being updated. With no pool loaded the result is success.
    for (VP_POOL_HANDLE pool : loaded_pools()) {
        result = vp_impl_UpdatePoolPropertiesInDriver(pool, force_close);
        if (qx_failed(result))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to update properties of pool %p Result is %_r (%_z)", static_cast<void*>(pool),
                   &result, &result);
    }
    return result;
}

qx_result vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver(std::int32_t force_close)
{
    return vp_UpdatePropertiesOfAllMountedPoolsInDriver(force_close);
}
