// The analyses' service calls through the client API.
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_pool_members.h"
#include "vpui/ambiguity/ambiguity_analyses.h"

namespace VP_UI {

// Answers the analyses' questions through the client API. GetMountedMembers builds its two lists
// from several calls; the other methods pass their arguments to one call and return its result
// unchanged. Pool and member handles are only passed on, never looked into.
bool ClientAmbiguityService::GetPoolName(void* pool, wxString& name)
{
    return VP::svc_GetPoolName(pool, name);
}

bool ClientAmbiguityService::GetMountedMembers(void* pool, wxArrayString& names, wxArrayString& roots,
                                               bool& skipped)
{
    skipped = false;
    VP::PoolMembers members(pool);
    for (void* member : members) {
        wxString root, name;
        if (!VP::svc_GetVolumeMountPoint(member, root)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get volume %p mount point", member);
            return false;
        }
        // Tested before the name is asked for, so an unmounted member's name cannot fail the call.
        if (root.empty()) {
            skipped = true; // not mounted
            continue;
        }
        if (!VP::svc_GetVolumeName(member, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get a name for volume %p", member);
            return false;
        }
        // Added together once both lookups succeeded, so that a name and its root share an index.
        // The arrays are appended to, not cleared.
        names.push_back(name);
        roots.push_back(root);
    }
    // Tells a failed listing from a finished one; otherwise a partial list would pass for the
    // whole pool.
    if (members.Failed()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes from the explored pool");
        return false;
    }
    return true;
}

bool ClientAmbiguityService::CountMembers(void* pool, unsigned& count)
{
    return VP::svc_GetNumberOfMembersInPool(pool, count);
}

bool ClientAmbiguityService::GetStatus(void* pool, unsigned& status, wxString& reportPath)
{
    return VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, reportPath);
}

bool ClientAmbiguityService::SetStatus(void* pool, unsigned status, const wxString& reportPath)
{
    return VP::svc_SetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, reportPath);
}

bool ClientAmbiguityService::NextPool(void** pool)
{
    return VP::svc_GetPool(pool);
}

} // namespace VP_UI
