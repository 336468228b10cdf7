// Whether a pool should be mounted without being asked: by automount, at the
// host's start and after kova came back.
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "store_hold.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_store.h"

// Decides whether a pool may be mounted unasked, from its mount status, its member counts, its
// automount preference and the global preserve setting. The answer starts as false and is set only
// after each query has succeeded, so a caller that gets an error also finds false. A pool that
// does not qualify is no error: the call succeeds with false.
qx_result vp_PoolIsOkForAutomount(VP_POOL_HANDLE pool, bool* ok)
{
    if (ok == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *ok = false;
    // The hold lasts until the function returns, so the status, the counts and the preference are
    // read under one hold.
    talvek::service::StoreHold hold;
    std::uint32_t status = 0, members = 0, online = 0, quellan = 0;
    std::int32_t automount = 0;
    qx_result r = talvek::service::pool_mount_status(pool, &status);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get mount status for pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    r = vpd_GetNumberOfMembers(pool, &members);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of members in pool %p Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return r;
    }
    r = vpd_GetNumberOfOnlineMembers(pool, &online);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of online members in pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    if (members > 0 && online == 0) {
        qx_char* raw = nullptr;
        if (qx_succeeded(vpd_GetPoolName(pool, &raw)) && raw != nullptr)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO | QX_LOG_USER,
                   "Pool %_s was not mounted because all of its members are missing.", raw);
        qx_memory_deallocate(raw);
    }
    // Quellan members can stand in for online ones: with 2 members, 0 online and 1 Quellan, the
    // availability part of the final test still passes.
    r = vpd_GetNumberOfQuellanMembers(pool, &quellan);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of Quellan members in pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    // The preference decides only while mount states are preserved; with that setting off, a value
    // of 0 still allows the mount. Failing to read it refuses the pool in both cases.
    r = vpd_GetPoolAutomountPreferenceForCurrentMachine(pool, &automount);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the automount preference of pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    *ok = status == VP_POOL_NOT_MOUNTED && members > 0 && (online > 0 || quellan > 0) &&
          (automount != 0 || !VP::GetPreserveMountStateSetting());
    return qx_success();
}
