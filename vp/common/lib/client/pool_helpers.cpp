// Small helpers of the client API that combine service calls: a pool's
// display name and suggested mount path, and searches by member GUID.
#include "client_internal.h"
#include "vplib/vp_client.h"
#include "vplib/vp_poolable_volumes.h"
#include "vplib/vp_service_rpc.h"

#include <cstring>

using namespace talvek::vplib::client;

namespace {

// Compares the GUIDs byte by byte over the full size of QXGUID. `b` is read without a test, so the
// callers below need a non-null GUID.
bool same(const QXGUID& a, const QXGUID* b)
{
    return std::memcmp(&a, b, sizeof a) == 0;
}

// The first loaded pool with a member of GUID `guid`, or null.
void* pool_with_member(const char* fn, const QXGUID* guid)
{
    // Null starts the walk. Each svc_GetPool call replaces the handle with the next pool's, and
    // null coming back means that the last one was passed.
    void* pool = nullptr;
    for (;;) {
        if (!VP::svc_GetPool(&pool)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get a pool");
            return nullptr;
        }
        if (pool == nullptr)
            return nullptr;
        void* member = nullptr;
        for (;;) {
            if (!VP::svc_GetVolumeFromPool(pool, &member)) {
                VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get a volume from pool %p", pool);
                // Leaves only this pool's member walk: the outer loop goes on with the next pool,
                // so one unreadable pool does not end the search.
                break;
            }
            if (member == nullptr)
                break;
            QXGUID g;
            if (!VP::svc_GetVolumeGUID(member, &g)) {
                VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the guid of volume %p", member);
                // `member` already holds the current position, so the next call steps past the
                // unreadable member instead of repeating it.
                continue;
            }
            if (same(g, guid))
                return pool;
        }
    }
}

} // namespace

// `text` is assigned only after both reads succeeded, so a failure leaves the caller's string as
// it was. A pool "Media" at "/Volumes/Media" gives "Media(/Volumes/Media)"; unmounted, it gives
// "Media(not mounted)".
bool VP::GetDisplayedNameForPool(void* pool, wxString& text)
{
    const char* fn = "GetDisplayedNameForPool";
    wxString name;
    wxString mount;
    if (!VP::svc_GetPoolName(pool, name)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the name of pool %p", pool);
        return false;
    }
    if (!VP::svc_GetPoolMountPoint(pool, mount)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the mount point of pool %p", pool);
        return false;
    }
    if (mount.empty())
        mount = "not mounted";
    text = name + "(" + mount + ")";
    return true;
}

bool VP::GetMountPointForPool(void* pool, wxString& path)
{
    const char* fn = "GetMountPointForPool";
    Owned s;
    const qx_result r = vp_rpc_GetSuggestedMountPathForPool(ctx(), pool_of(pool), &s.p);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the suggested pool mount point Result is %_r (%_z)",
                      &r, &r);
        return false;
    }
    if (!VP::ConvertStringFrom_qx_char_To_wxString(s.p, path)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to convert the mount point from qx_char * to wxString");
        return false;
    }
    return true;
}

// False means "not found" but also covers a null pool and a walk that broke off; only the log
// tells them apart. A member whose GUID cannot be read is skipped, so a later one can still match.
bool VP::PoolContainsMemberWithGUID(void* pool, const QXGUID* psgMemberGUID)
{
    const char* fn = "PoolContainsMemberWithGUID";
    if (pool == nullptr)
        return false;
    void* member = nullptr;
    for (;;) {
        if (!VP::svc_GetVolumeFromPool(pool, &member)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to iterate through the members of pool %p", pool);
            return false;
        }
        if (member == nullptr)
            return false;
        QXGUID g;
        if (!VP::svc_GetVolumeGUID(member, &g)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the guid of member %p", member);
            continue;
        }
        if (same(g, psgMemberGUID))
            return true;
    }
}

void* VP::GetHandleOfPoolContainingMemberWithGUID(const QXGUID* guid)
{
    return pool_with_member("GetHandleOfPoolContainingMemberWithGUID", guid);
}

// A search cut short by a failed svc_GetPool also answers false, just like a GUID that no loaded
// pool has.
bool VP::LoadedPoolsContainMemberWithGUID(const QXGUID* guid)
{
    return pool_with_member("LoadedPoolsContainMemberWithGUID", guid) != nullptr;
}
