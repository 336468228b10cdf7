// Service checks, mount-location checks and dismounting every pool.
#include <errno.h>
#include <sys/vfs.h>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

// Each function here puts a question or request to the service or the file system and reduces the
// outcome to a bool, so a false can also stand for a failed call. The two that walk members or
// pools log a failed call and carry on with the next one where they can; only the log tells such a
// failure from a plain no.
bool ServiceIsRunning(bool showMessage)
{
    if (VP::svc_fast_Ping())
        return true;
    if (showMessage) {
        ShowMessageBoxAddingDialogAsChildToParent(
            "Operation failed because Talvek service is not running. Restart your computer and try again.",
            "Error", wxOK | wxICON_ERROR, nullptr);
    }
    return false;
}

bool MountPointIsAvailable(const wxString& path)
{
    // Only ENOENT counts as available: a path that exists, or one that fails for another reason
    // such as denied access, gives false.
    struct statfs st;
    return ::statfs(VP::BytesFromPath(path).c_str(), &st) != 0 && errno == ENOENT;
}

bool MountPointBelongsToPoolMemberThatWillBeHidden(const wxString& path, void* pool)
{
    VP::PoolMembers members(pool);
    for (void* member : members) {
        unsigned type = 0;
        if (!VP::svc_GetVolumeType(member, type)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine the type of member %p", member);
            // A member that cannot be queried is skipped, so one failure does not hide a match
            // further on.
            continue;
        }
        // Network shares and pools stay visible while the pool is mounted.
        if (type != VP_MEMBER_TYPE_LOCAL && type != VP_MEMBER_TYPE_OSTRANE &&
            type != VP_MEMBER_TYPE_QUELLAN && type != VP_MEMBER_TYPE_UNKNOWN)
            continue;
        bool identical = false;
        if (!VP::svc_MemberIsIdenticalToVolume(member, path, identical)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Unable to determine if member %p is identical to mount point %s", member,
                   VP::DisplayTextOfPath(path).c_str());
            continue;
        }
        if (identical)
            return true;
    }
    // A broken walk also ends the loop, so it is told apart here; the answer is still false,
    // though members not reached were never compared.
    if (members.Failed())
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate the members of pool %p", pool);
    return false;
}

// The handle is both the current pool and the cursor: null starts the walk, each call moves it on,
// and null again ends it. It must not be changed inside the loop.
bool DismountAllPools(bool force)
{
    bool all = true;
    void* pool = nullptr;
    for (;;) {
        if (!VP::svc_GetPool(&pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate all pools");
            // Without a next handle the walk cannot go on, so the remaining pools are left as they
            // are.
            return false;
        }
        if (pool == nullptr)
            return all;
        unsigned status = 0;
        if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get mount status of pool %p", pool);
            // Once cleared, the flag is never set again, so a later success does not mask this
            // failure.
            all = false;
            continue;
        }
        // Pools in any other state need no dismount and do not count as failures.
        if (status != VP_POOL_MOUNTED)
            continue;
        unsigned result = 0;
        if (!VP::svc_UnmountPool(pool, force ? unsigned{VP_UNMOUNT_FORCED} : 0u, &result)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to dismount pool %p", pool);
            all = false;
        }
    }
}

} // namespace VP_UI
