// The store's recursive lock held for a scope, and the pool walks of the
// service's threads that run under it (store_hold.cpp).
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

} // namespace talvek::service

#include "qx/qx_memory.h"

template <class Get> std::string talvek::service::store_text(Get get, const char* fallback)
{
    qx_char* raw = nullptr;
    const qx_result r = get(&raw);
    qx_memory_ptr<qx_char> owned(raw);
    if (qx_failed(r) || owned == nullptr)
        return fallback;
    return owned.get();
}
