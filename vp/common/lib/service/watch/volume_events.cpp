// The service's reactions to volumes mounted and unmounted on the machine,
// and mounting or unmounting every pool for the host.
#include <string>

#include "qx/qx_log.h"
#include "store_hold.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_volume_events.h"

namespace {

using talvek::service::for_each_member;
using talvek::service::StoreHold;

// Keeps the pools in step with volumes that come and go, and mounts or unmounts all pools for the
// host. An arriving volume is first bound in the store; then its pool is remounted if mounted, or
// considered for automount if not. A departing volume is unbound, and a mounted pool is remounted
// without it. The order matters: a pool is found through the member's bound path, so lookups come
// after binding and before unbinding. Functions that walk all pools carry on after a failure and
// return the last one.
constexpr std::uint32_t kVerbose = 1;

// Starts the pool's automount thread unless its preference says otherwise.
qx_result consider_automount(VP_POOL_HANDLE pool)
{
    // A preference that cannot be read is treated as "no automount" and returns success, so the
    // caller keeps the volume bound. Later failures are returned and make the caller undo the
    // binding.
    std::int32_t automount = 0;
    qx_result r = vpd_GetPoolAutomountPreferenceForCurrentMachine(pool, &automount);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to get pool (%p) automount preference. Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return qx_success();
    }
    if (automount != 1)
        return qx_success();
    std::int32_t running = 0;
    r = vpd_GetPoolAutomountThreadPreferenceForCurrentMachine(pool, &running);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to get pool (%p) automount thread preference. Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    // An early exit that saves a needless thread. The binding decision falls in the new thread,
    // which checks the flag again when it claims the pool.
    if (running != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Automount thread for pool (%p) is already running.",
               static_cast<void*>(pool));
        return qx_success();
    }
    // The thread gets the GUID rather than the handle, because the pool may be removed or reloaded
    // during the long wait.
    QXGUID guid{};
    r = vpd_GetPoolGUID(pool, &guid);
    if (qx_failed(r))
        return r;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Starting automount thread for pool (%p).",
           static_cast<void*>(pool));
    r = talvek::service::start_automount_thread(guid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to start automount thread for pool (%p) Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return r;
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Automount thread for pool (%p) started.",
           static_cast<void*>(pool));
    return qx_success();
}

// A member of a mounted pool came or went while the pool stays mounted:
// nothing else tells a running window application, whose pool list shows
// each member online or not. No window running is no failure.
void refresh_window_application()
{
    (void)VP::SendRefreshUICommand(false);
}

} // namespace

// On success the store's own answer is returned, so the caller can tell from its code what kind of
// volume arrived. When a later step fails, the binding is taken back and that failure is returned
// instead.
qx_result vp_OnVolumeAppear(const qx_char* mount_path)
{
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as volume mount path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    const qx_result answer = vpd_VolumeAppear(mount_path, kVerbose, nullptr);
    if (qx_failed(answer)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to notify VPDef that volume %_s has appeared Result is %_r (%_z)", mount_path, &answer,
               &answer);
        return answer;
    }
    // The success code carries the outcome. Unless it names a member of a mounted or unmounted
    // pool, there is nothing more to do.
    const std::uint32_t code = qx_result_code(answer);
    if (code != QX_CODE_MEMBER_OF_MOUNTED_POOL && code != QX_CODE_MEMBER_OF_UNMOUNTED_POOL)
        return answer;
    VP_POOL_HANDLE pool = nullptr;
    // The answer says that the volume is a member but not of which pool, so the pool is searched
    // by the path that has just been bound.
    qx_result r = vp_FindVolumeInPools(mount_path, &pool, nullptr);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Error while searching for the arrived volume in the pools Result is %_r (%_z)", &r, &r);
    } else if (pool == nullptr) {
        r = answer; // the member went again meanwhile
    } else if (code == QX_CODE_MEMBER_OF_MOUNTED_POOL) {
        // Remounting hands the driver a member table that includes the returned volume.
        r = talvek::service::remount_pool(pool);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to set the updated volume table in the driver Result is %_r (%_z)", &r, &r);
        else
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO | QX_LOG_USER,
                   "Member %_s of pool %_s is back; the pool uses it again.", mount_path,
                   talvek::service::pool_display_name(pool).c_str());
        // Sent even if the remount failed.
        refresh_window_application();
    } else {
        // The pool is not mounted, so this arrival may be the one its automount was waiting for.
        r = consider_automount(pool);
    }
    if (qx_failed(r)) {
        // Forgotten again, so that the next event can bind it.
        vpd_VolumeDisappear(mount_path);
        return r;
    }
    return answer;
}

// Takes the path of the volume that went, or an empty string when it is not known which one did.
qx_result vp_OnVolumeDisappear(const qx_char* mount_path)
{
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as volume mount path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // With no path to go by, the members of all loaded pools are checked for volumes that no
    // longer answer, and then the mounted pools are updated.
    if (*mount_path == '\0') {
        qx_result r = vp_RemoveInaccessibleMemberPathsFromAllPools();
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to remove the inaccessible paths from the pool members Result is %_r (%_z)", &r,
                   &r);
        // Runs even if the clean-up failed. That failure is just logged, and the result returned
        // is the one of this update.
        r = vp_UpdatePropertiesOfAllMountedPoolsInDriver();
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to set new pool tables in the driver for the mounted pools Result is %_r (%_z)",
                   &r, &r);
        return r;
    }
    VP_POOL_HANDLE pool = nullptr;
    // The pool has to be found before the path is unbound, since the search matches bound paths
    // and would come up empty afterwards.
    qx_result r = vp_FindVolumeInPools(mount_path, &pool, nullptr);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Error checking if the appeared volume %_s is a pool member Result is %_r (%_z)", mount_path,
               &r, &r);
        // The volume is gone whatever the search says, so the path is unbound and the search's
        // failure returned.
        vpd_VolumeDisappear(mount_path);
        return r;
    }
    // No loaded pool has an online member at this path; the store is still told, and its answer is
    // the result.
    if (pool == nullptr)
        return vpd_VolumeDisappear(mount_path);
    std::uint32_t status = 0;
    r = talvek::service::pool_mount_status(pool, &status);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the status of pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        vpd_VolumeDisappear(mount_path);
        return r;
    }
    // An unmounted pool has no table in the driver to renew, so unbinding is enough.
    if (status != VP_POOL_MOUNTED)
        return vpd_VolumeDisappear(mount_path);
    // Must come before the remount, so that the new member table no longer holds the missing
    // volume.
    vpd_VolumeDisappear(mount_path);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING | QX_LOG_USER,
           "Member %_s of pool %_s went missing; the pool goes on without it.", mount_path,
           talvek::service::pool_display_name(pool).c_str());
    r = talvek::service::remount_pool(pool);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to set the new pool table Result is %_r (%_z)", &r,
               &r);
    refresh_window_application();
    return r;
}

// Both outputs are optional and are cleared before any check, so they are null unless a member was
// found. Not finding one is also a success: callers must look at the code or at the returned pool,
// not just at qx_failed.
qx_result vp_FindVolumeInPools(const qx_char* mount_path, VP_POOL_HANDLE* pool, VP_MEMBER_HANDLE* member)
{
    if (pool != nullptr)
        *pool = nullptr;
    if (member != nullptr)
        *member = nullptr;
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for volume path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    StoreHold hold;
    for (VP_POOL_HANDLE p : talvek::service::loaded_pools()) {
        // Carries a read error out of the callback, whose false return merely ends the iteration
        // and would otherwise look the same as a match.
        qx_result failed = qx_success();
        bool found = false;
        qx_result r =
            for_each_member(p, "Unable to iterate through the members in pool %p Result is %_r (%_z)",
                            [&](VP_MEMBER_HANDLE m) {
                                std::string path;
                                bool online = false;
                                failed = talvek::service::member_mount_path(m, &path, &online);
                                if (qx_failed(failed))
                                    return false;
                                // The comparison is exact text, so "/mnt/a/" does not match a
                                // member bound to "/mnt/a". Offline members never match.
                                found = online && path == mount_path;
                                if (found && pool != nullptr)
                                    *pool = p;
                                if (found && member != nullptr)
                                    *member = m;
                                return !found;
                            });
        // An error ends the whole search, because a "not found" given after a skipped member could
        // be wrong. The iteration's own failure takes precedence over the callback's.
        if (qx_failed(r) || qx_failed(failed))
            return qx_failed(r) ? r : failed;
        // The first match ends the search, and the remaining pools are not looked at.
        if (found)
            return qx_success(QX_CODE_VOLUME_FOUND);
    }
    return qx_success(QX_CODE_VOLUME_NOT_FOUND);
}

// Unbinds online members whose GUID file check reports QX_CODE_NOT_ONLINE. Any other answer,
// including a different failure, leaves the member bound.
qx_result vp_RemoveInaccessibleMemberPathsFromAllPools()
{
    qx_result result = qx_success();
    StoreHold hold;
    for (VP_POOL_HANDLE p : talvek::service::loaded_pools()) {
        qx_result r = for_each_member(
            p, "Unable to iterate the members of pool %p Result is %_r (%_z)", [&](VP_MEMBER_HANDLE m) {
                std::string path;
                bool online = false;
                const qx_result read = talvek::service::member_mount_path(m, &path, &online);
                if (qx_failed(read))
                    result = read;
                else if (online &&
                         qx_is_code(vpd_GetStatusOfGuidFileOnVolume(path.c_str()), QX_CODE_NOT_ONLINE))
                    vpd_VolumeDisappear(path.c_str());
                // Continues in all cases, so one unreadable member does not keep the others from
                // being checked; its error is kept in the result.
                return true;
            });
        if (qx_failed(r))
            result = r;
    }
    return result;
}

qx_result vp_UpdatePropertiesOfAllMountedPoolsInDriver()
{
    qx_result result = qx_success();
    // Remounts take the store's lock and others of their own: none is held here.
    for (VP_POOL_HANDLE pool : talvek::service::loaded_pools()) {
        std::uint32_t status = 0;
        // A pool whose status cannot be read is passed over like an unmounted one and does not
        // affect the result.
        if (qx_failed(talvek::service::pool_mount_status(pool, &status)) || status != VP_POOL_MOUNTED)
            continue;
        qx_result r = talvek::service::remount_pool(pool);
        // If the first and third of three pools fail, all three are still tried and the third's
        // failure is returned.
        if (qx_failed(r))
            result = r;
    }
    return result;
}

// Mounts the pools that vp_PoolIsOkForAutomount approves. A pool that is not approved is skipped
// without counting as a failure.
qx_result vp_MountAllPools(void* context)
{
    qx_result result = qx_success();
    for (VP_POOL_HANDLE pool : talvek::service::loaded_pools()) {
        bool ok = false;
        qx_result r = vp_PoolIsOkForAutomount(pool, &ok);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to determine if pool %p should be automounted Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            result = r;
            continue;
        }
        if (!ok)
            continue;
        // The host's context is passed through to the mount function, whereas the automount
        // threads pass null.
        r = talvek::service::mount_pool(context, pool, 0);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to mount pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            result = r;
            continue;
        }
        // Set only after a successful mount, so a pool that failed keeps its earlier preference.
        // Failing to store it leaves the result alone, because the pool is mounted.
        if (qx_failed(vpd_SetPoolAutomountPreferenceForCurrentMachine(pool, 1)))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Pool %p may not be automounted at next system start",
                   static_cast<void*>(pool));
    }
    return result;
}

// Tries each mounted pool even after a failure, so one pool that cannot be unmounted does not keep
// the others mounted at shutdown.
qx_result vp_DismountAllPools()
{
    qx_result result = qx_success();
    for (VP_POOL_HANDLE pool : talvek::service::loaded_pools()) {
        std::uint32_t status = 0;
        qx_result r = talvek::service::pool_mount_status(pool, &status);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the status of pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            result = r;
            continue;
        }
        // Pools that are not mounted are left out, so a call with nothing mounted succeeds.
        if (status != VP_POOL_MOUNTED)
            continue;
        // Flag 1 keeps the automount preference, so the pool comes back at the next start.
        r = talvek::service::pool_unmount(nullptr, pool, 1);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to unmount pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &r, &r);
            result = r;
        }
    }
    return result;
}
