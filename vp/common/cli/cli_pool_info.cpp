// poolinfo: a pool's name, state, mount locations and members.
#include "cli_pool_info.h"

#include "cli_output.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"

namespace VP_CLI {

// Reads what poolinfo shows through service calls on one pool handle, then prints it. The
// constructor runs Read, which fills the fields in order and stops at the first failure with the
// reason in error, and then NormalizeMountPath, even after a failed Read. DisplayPoolInfo finds
// the pool by name, builds a PoolInfo and writes the listing only when IsOk holds, so a pool that
// cannot be read in full gives one message on stderr and no partial listing.
PoolInfo::PoolInfo(void* pool)
{
    Read(pool);
    NormalizeMountPath();
}

bool PoolInfo::Read(void* pool)
{
    unsigned strategy = 0, secondary = 0, mount_status = 0, busy = 0;
    if (!VP::svc_GetPoolName(pool, name)) {
        error = "Error getting its name";
        return false;
    }
    if (!VP::svc_GetPoolStrategy(pool, strategy)) {
        error = "Error getting its main policy";
        return false;
    }
    if (!VP::svc_GetPoolSecondaryStrategy(pool, secondary)) {
        error = "Error getting its secondary policy";
        return false;
    }
    // This range test relies on harmonize being the lowest strategy value and near-line the
    // highest; a strategy added outside them would be refused here.
    if (strategy < VP_POOL_STRATEGY_HARMONIZE || strategy > VP_POOL_STRATEGY_NEAR_LINE) {
        error = wxString::Format("Invalid pool policy: %u", strategy);
        return false;
    }
    // The secondary policy matters only under the file-type strategy; with another strategy its
    // value is accepted unchecked.
    if (strategy == VP_POOL_STRATEGY_FILE_TYPE && secondary != VP_POOL_STRATEGY_HARMONIZE &&
        secondary != VP_POOL_STRATEGY_FILL_UP) {
        error = wxString::Format("Invalid secondary policy: %u", secondary);
        return false;
    }
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &mount_status)) {
        error = "Error getting its status";
        return false;
    }
    if (!VP::svc_PoolBusyListQuery(pool, busy)) {
        error = "Error getting its busy status";
        return false;
    }
    if (mount_status != VP_POOL_NOT_MOUNTED && mount_status != VP_POOL_MOUNTED) {
        error = wxString::Format("Invalid status: %u", mount_status);
        return false;
    }
    // A mounted pool under optimization reads "mounted (optimizing)"; a busy value that BusySuffix
    // does not know adds nothing.
    status = wxString(mount_status == VP_POOL_MOUNTED ? "mounted" : "dismounted") + BusySuffix(busy);
    if (!VP::svc_GetPoolPreferredMountPointForCurrentMachine(pool, preferred_mount_location)) {
        error = "Error getting its preferred mount location";
        return false;
    }
    if (!VP::svc_GetPoolMountPoint(pool, current_mount_location)) {
        error = "Error getting its current mount location";
        return false;
    }
    // The handle is also the cursor: it starts null, each call replaces it with the next member,
    // and null coming back ends the list, so a pool without members succeeds on the first pass.
    void* member = nullptr;
    for (;;) {
        if (!VP::svc_GetVolumeFromPool(pool, &member)) {
            error = "Error listing its members";
            return false;
        }
        if (member == nullptr)
            return true;
        if (!PushInfoForMember(member)) {
            error = "Error getting info for members";
            return false;
        }
    }
}

// The chain stops at the first query that fails, and the member is appended only after all six
// succeed, so members holds no half-filled entry.
bool PoolInfo::PushInfoForMember(void* member)
{
    Member m;
    const char* failure = nullptr;
    if (!VP::svc_GetVolumeName(member, m.name))
        failure = "Unable to get the name of member %p";
    else if (!VP::svc_GetVolumeMountPoint(member, m.mount_location))
        failure = "Unable to get the mount point of member %p";
    else if (!VP::svc_GetVolumeAffinity(member, m.affinity))
        failure = "Unable to get the affinity of member %p";
    else if (!VP::svc_GetVolumePriority(member, m.priority))
        failure = "Unable to get the priority of member %p";
    else if (!VP::svc_GetVolumeSoftLimit(member, m.soft_limit))
        failure = "Unable to get the soft limit of member %p";
    else if (!VP::svc_GetVolumeOptimizationLimit(member, m.optimization_limit))
        failure = "Unable to get the optimization limit of member %p";
    if (failure != nullptr) {
        // The chosen text is itself the format string, so each message above must keep exactly one
        // %p, which takes member.
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, failure, member);
        return false;
    }
    members.push_back(m);
    return true;
}

// After this, neither location is empty: code that needs a real path must compare with the
// placeholder instead of testing for empty.
void PoolInfo::NormalizeMountPath()
{
    if (preferred_mount_location.empty())
        preferred_mount_location = "<not set>";
    if (current_mount_location.empty())
        current_mount_location = "<not set>";
}

bool DisplayPoolInfo(const wxString& name)
{
    const std::string typed = shown(name);
    void* pool = nullptr;
    if (!VP::svc_GetPoolByName(name, pool)) {
        Print(stderr, "Cannot display information about pool %s\n- %s\n", typed.c_str(),
              CallFailure("Error finding pool"));
        return false;
    }
    // A successful call with a null handle means that the name is unknown, which is kept apart
    // from a failed call above.
    if (pool == nullptr) {
        Print(stderr, "Cannot display information about pool %s\n- No pool with such name exists\n",
              typed.c_str());
        return false;
    }
    const PoolInfo info(pool);
    if (!info.IsOk()) {
        // CallFailure probes the service at this point, so if the service has gone, that is
        // reported in place of the step that failed.
        Print(stderr, "Cannot display information about pool %s\n- %s\n", typed.c_str(),
              CallFailure(utf8(info.error).c_str()));
        return false;
    }
    Print(
        stdout,
        "\nName:                     %s\nStatus:                   %s\nPreferred mount location: %s\nCurrent "
        "mount location:   %s\n\nMembers:\n",
        shown(info.name).c_str(), shown(info.status).c_str(), shown(info.preferred_mount_location).c_str(),
        shown(info.current_mount_location).c_str());
    // Members appear in the order the service returned them, not sorted by priority.
    for (const PoolInfo::Member& m : info.members)
        Print(stdout, "\nName:            %s\nPriority:        %u\nMount location:  %s\n",
              shown(m.name).c_str(), m.priority, shown(m.mount_location).c_str());
    return true;
}

} // namespace VP_CLI
