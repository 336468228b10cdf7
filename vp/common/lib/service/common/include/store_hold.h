// The store's recursive lock held for a scope, and the pool walks of the
// service's rooms that run under it (store_hold.cpp).
#pragma once

#include <string>
#include <vector>

#include "qx/qx_guid.h"
#include "vplib/vp_store.h"

namespace talvek::service {

class StoreHold {
  public:
    StoreHold() { vpd_AcquireVPDefLock(); }
    ~StoreHold() { vpd_ReleaseVPDefLock(); }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
};

// Every loaded pool in store order (the caller holds the lock while it uses them).
std::vector<VP_POOL_HANDLE> loaded_pools();
// The loaded pool with `guid`, or null.
VP_POOL_HANDLE pool_with_guid(const QXGUID& guid);
// A store text, or `fallback` when it cannot be read.
template <class Get> std::string store_text(Get get, const char* fallback);
// Calls `visit(member)` for each member of `pool` in store order until it
// answers false. A failing step is logged with `failure_format` (the pool,
// then the result twice) and answered.
template <class Visit>
qx_result for_each_member(VP_POOL_HANDLE pool, const char* failure_format, Visit visit);
// The member's mount path (null while it is offline); a failure is logged.
qx_result member_mount_path(VP_MEMBER_HANDLE member, std::string* path, bool* online);
// The stored name, or "<Unknown Pool Name>" (for log lines).
std::string pool_display_name(VP_POOL_HANDLE pool);

} // namespace talvek::service

#include "qx/qx_log.h"
#include "qx/qx_memory.h"

template <class Visit>
qx_result talvek::service::for_each_member(VP_POOL_HANDLE pool, const char* failure_format, Visit visit)
{
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        qx_result r = vpd_GetMember(pool, &member);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, failure_format, static_cast<void*>(pool), &r, &r);
            return r;
        }
        if (member == nullptr || !visit(member))
            return qx_success();
    }
}

template <class Get> std::string talvek::service::store_text(Get get, const char* fallback)
{
    qx_char* raw = nullptr;
    const qx_result r = get(&raw);
    qx_memory_ptr<qx_char> owned(raw);
    if (qx_failed(r) || owned == nullptr)
        return fallback;
    return owned.get();
}
