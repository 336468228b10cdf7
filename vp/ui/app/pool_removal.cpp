// The options' pool work through the client API.
#include "private/pool_removal.h"

#include "private/single_instance.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_service_contract.h"

namespace VP_UI {

// Carries out the options' work through calls to the service and to a running window.
// DeleteAllPools keeps asking for the pool after the last one kept, or for the first while none is
// kept, until none comes back; UninstallTalvek goes on to the files only when that succeeded. With
// pools A, B and C where B cannot be removed, A goes, B becomes kept, C goes, and the answer is
// false.
bool DeleteAllPools()
{
    bool ok = true;
    // The last pool the service kept: its handle stays valid, and the walk
    // goes on after it, so no pool is tried twice.
    void* kept = nullptr;
    void* pool = nullptr;
    if (!VP::svc_GetPool(&pool)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool");
        return false;
    }
    while (pool != nullptr) {
        unsigned status = VP_POOL_NOT_MOUNTED;
        if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get status for pool %p", pool);
            // An unknown state skips the unmount, but the removal is still tried and ok stays as
            // it was.
            status = VP_POOL_NOT_MOUNTED;
        }
        if (status == VP_POOL_MOUNTED && !VP::svc_UnmountPool(pool, VP_UNMOUNT_FORCED, nullptr)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to unmount pool %p", pool);
            ok = false;
        }
        // The call gets the address of a copy, so pool still holds the handle for the log and for
        // kept.
        void* removed = pool;
        if (!VP::svc_RemovePool(&removed, nullptr)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to remove pool %p", pool);
            ok = false;
            kept = pool;
        }
        pool = kept;
        if (!VP::svc_GetPool(&pool)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool");
            return false;
        }
    }
    return ok;
}

bool UninstallTalvek()
{
    if (!DeleteAllPools()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete current user's pools");
        return false;
    }
    if (!VP::svc_RemoveTalvekFiles()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete the pools of the other users");
        return false;
    }
    return true;
}

bool PoolBusyListClear()
{
    if (!VP::svc_PoolBusyListClear()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to clear the optimizations list");
        return false;
    }
    return true;
}

void RefreshRunningWindow()
{
    (void)VP::SendRefreshUICommand(false); // no window running is no failure
}

bool ShutDownTalvek()
{
    // When no window holds the instance name, this check can take it for the present process,
    // which then keeps it until ReleaseInstanceName.
    if (GUIInstanceIsAlreadyRunning())
        VP::SendShutdownUICommand();
    return true;
}

} // namespace VP_UI
