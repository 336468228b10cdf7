// Pool walks of the service's threads.
#include "store_hold.h"

#include <cstring>

namespace talvek::service {

// The hold ends on return, so callers take their own around this call and their use of the
// handles.
std::vector<VP_POOL_HANDLE> loaded_pools()
{
    StoreHold hold;
    std::vector<VP_POOL_HANDLE> pools;
    VP_POOL_HANDLE pool = nullptr;
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr)
        pools.push_back(pool);
    return pools;
}

// Compares GUID bytes, passing over pools whose GUID cannot be read. A walk that fails early also
// gives null.
VP_POOL_HANDLE pool_with_guid(const QXGUID& guid)
{
    StoreHold hold;
    VP_POOL_HANDLE pool = nullptr;
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr) {
        QXGUID g{};
        if (qx_succeeded(vpd_GetPoolGUID(pool, &g)) && std::memcmp(g.bytes, guid.bytes, sizeof g.bytes) == 0)
            return pool;
    }
    return nullptr;
}

} // namespace talvek::service
