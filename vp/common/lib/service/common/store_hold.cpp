// Pool walks of the service's threads.
#include "store_hold.h"

#include <cstring>

namespace talvek::service {

// Walks the pool store under its lock and copies out what callers need: pool handles, a member's
// mount path, a pool's name. The lock is recursive, so a caller may already hold it, and must do
// so to keep using returned handles, since the hold here ends on return.
std::vector<VP_POOL_HANDLE> loaded_pools()
{
    StoreHold hold;
    std::vector<VP_POOL_HANDLE> pools;
    VP_POOL_HANDLE pool = nullptr;
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr)
        pools.push_back(pool);
    return pools;
}

VP_POOL_HANDLE pool_with_guid(const QXGUID& guid)
{
    StoreHold hold;
    VP_POOL_HANDLE pool = nullptr;
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr) {
        QXGUID g{};
        // A pool whose GUID cannot be read is passed over and the search goes on.
        if (qx_succeeded(vpd_GetPoolGUID(pool, &g)) && std::memcmp(g.bytes, guid.bytes, sizeof g.bytes) == 0)
            return pool;
    }
    return nullptr;
}

qx_result member_mount_path(VP_MEMBER_HANDLE member, std::string* path, bool* online)
{
    qx_char* raw = nullptr;
    const qx_result r = vpd_GetMemberMountPath(member, &raw);
    // Takes ownership before the result is checked, so the text is released on every return.
    qx_memory_ptr<qx_char> owned(raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the mount path of member %p Result is %_r (%_z)", static_cast<void*>(member),
               &r, &r);
        return r;
    }
    *online = owned != nullptr;
    *path = *online ? owned.get() : "";
    return r;
}

std::string pool_display_name(VP_POOL_HANDLE pool)
{
    qx_char* name = nullptr;
    if (qx_failed(vpd_GetPoolName(pool, &name)) || name == nullptr)
        return "<Unknown Pool Name>";
    qx_memory_ptr<qx_char> owned(name);
    // The returned string is built before owned frees the buffer.
    return name;
}

} // namespace talvek::service
