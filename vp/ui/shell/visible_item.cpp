// Which members hold an item of a mounted pool, and whose copy the pool shows;
// the pool's members in its orders.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <wx/filename.h>

#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui/shell/item_helpers.h"

namespace VP_UI {

// Answers questions about an item across the members of a pool: its time on one member, which
// mounted members hold it, and whose copy the pool shows. ForEachMountedMember does the walk for
// the presence list and for GetPoolMembersInOrder, while GetMembersByPriority walks on its own and
// keeps unmounted members too. GetVolumeOfVisibleAmbiguousItem takes the members with their
// places, looks at each copy on disk and leaves the choice to the pool rules. Failures are
// reported where they occur and passed up as false.
bool GetModificationTimeOfFileOnVolume(const wxString& poolPath, void* pool, void* member, wxDateTime& time)
{
    wxString native;
    if (!VP::svc_ConvertVirtualPathToNative(poolPath, pool, member, native)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the native path for item %s",
               VP::DisplayTextOfPath(poolPath).c_str());
        return false;
    }
    const wxFileName file(native);
    if (!file.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create a wxFileName object for file \"%s\"",
               VP::DisplayTextOfPath(native).c_str());
        return false;
    }
    // Assigned before the check, so this last failure leaves the caller with an invalid time,
    // while the earlier ones leave its value alone.
    time = file.GetModificationTime();
    if (!time.IsValid()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the modification time of file \"%s\"",
               VP::DisplayTextOfPath(native).c_str());
        return false;
    }
    return true;
}

namespace {

// Calls `visit`(member, mount point) for each mounted member of the pool in
// the service's order until it answers false; false when the walk failed.
template <class Visit>
bool ForEachMountedMember(void* pool, Visit visit, LogFailedMemberWalk logFailedWalk = nullptr)
{
    VP::PoolMembers members(pool);
    for (void* member : members) {
        wxString mount;
        if (!VP::svc_GetVolumeMountPoint(member, mount)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get volume %p mount point", member);
            return false;
        }
        // A visitor that stops the walk makes the whole walk fail, so it may answer false only for
        // an error, which it logs itself.
        if (!mount.empty() && !visit(member, std::move(mount))) // empty: not mounted
            return false;
    }
    // The loop also ends when the walk breaks off, so reaching this point does not yet mean that
    // all members were seen.
    if (!members.Failed())
        return true;
    if (logFailedWalk != nullptr)
        logFailedWalk(members.FailedAfter(), pool);
    else
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes from pool %p", pool);
    return false;
}

} // namespace

// The order is that of the service's walk, not that of priority. After a failure the list keeps
// the members found before it, so it must not be used then.
bool GetVolumesForItemInPoolOrder(void* pool, const wxString& poolPath, std::vector<void*>& members)
{
    members.clear();
    return ForEachMountedMember(pool, [&](void* member, wxString) {
        bool present = false;
        if (!VP::svc_IsItemOnVolume(member, poolPath, present, nullptr, pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if item \"%s\" is on volume %p",
                   VP::DisplayTextOfPath(poolPath).c_str(), member);
            return false;
        }
        if (present)
            members.push_back(member);
        return true;
    });
}

bool GetVolumesForItem(void* pool, const wxString& poolPath, std::set<void*>& members)
{
    // Cleared first and filled only after a complete walk, so a failure leaves the set empty and
    // not half full.
    members.clear();
    std::vector<void*> in_order;
    if (!GetVolumesForItemInPoolOrder(pool, poolPath, in_order))
        return false;
    members.insert(in_order.begin(), in_order.end());
    return true;
}

bool GetMembersByPriority(void* pool, std::vector<void*>& members, LogFailedMemberWalk logFailedWalk)
{
    struct Candidate {
        void* member;
        unsigned priority;
    };
    std::vector<Candidate> found;
    VP::PoolMembers walk(pool);
    for (void* member : walk) {
        unsigned priority = 0;
        if (!VP::svc_GetVolumePriority(member, priority)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the priority of volume %p", member);
            return false;
        }
        found.push_back({member, priority});
    }
    if (walk.Failed()) {
        if (logFailedWalk != nullptr)
            logFailedWalk(walk.FailedAfter(), pool);
        else
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes from the explored pool");
        return false;
    }
    // Lower numbers come first, and the stable sort keeps the walk's order among equals: A, B and
    // C with priorities 2, 1 and 2 become B, A, C.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.priority < b.priority; });
    // The caller's list is touched only here, so a failure above leaves it as it was.
    members.clear();
    for (const Candidate& candidate : found)
        members.push_back(candidate.member);
    return true;
}

// The list itself stays in the order of the walk; a member's rank is in its place field, so its
// index must not be taken for the rank.
bool GetPoolMembersInOrder(void* pool, std::vector<PoolMember>& members, LogFailedMemberWalk logFailedWalk)
{
    members.clear();
    std::vector<std::uint32_t> priorities;
    // Members not mounted are not in the pool's member table either.
    const bool walked = ForEachMountedMember(
        pool,
        [&](void* member, wxString mount) {
            PoolMember m{member, std::move(mount)};
            if (!VP::svc_GetVolumePriority(member, m.priority)) {
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the priority of volume %p", member);
                return false;
            }
            // Grows in step with members, so an index into one is valid for the other.
            priorities.push_back(m.priority);
            members.push_back(std::move(m));
            return true;
        },
        logFailedWalk);
    if (!walked)
        return false;
    // Each entry is the index of the member at that rank: an order of 1, 0, 2 gives members[1]
    // place 0, members[0] place 1 and members[2] place 2.
    const std::vector<std::size_t> order = talvek::pool_rules::member_order(priorities);
    for (std::size_t place = 0; place < order.size(); ++place)
        members[order[place]].place = place;
    return true;
}

bool GetVolumeOfVisibleAmbiguousItem(void* pool, const wxString& poolPath, void*& member)
{
    const std::string path = VP::DisplayTextOfPath(poolPath);
    std::vector<PoolMember> members;
    if (!GetPoolMembersInOrder(pool, members)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes on which item \"%s\" is located",
               path.c_str());
        return false;
    }
    // Each member's copy as the pool core sees it: its kind and change time,
    // links not followed.
    std::vector<talvek::pool_rules::Copy> copies;
    // Filled together with copies, so the index that visible_copy returns also picks the member.
    std::vector<void*> holders;
    for (const PoolMember& m : members) {
        wxString native;
        if (!VP::svc_ConvertVirtualPathToNative(poolPath, pool, m.mountPoint, native)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the native path for item %s", path.c_str());
            return false;
        }
        struct stat st;
        // lstat looks at a link itself, so a link whose target is gone still counts as a copy.
        if (::lstat(VP::BytesFromPath(native).c_str(), &st) != 0) {
            // ENOTDIR means that a parent of the path is a file on this member, so the item is
            // absent there too. Another error ends the search, because choosing without that copy
            // could name the wrong member.
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if item \"%s\" is on volume %p",
                   path.c_str(), m.handle);
            return false;
        }
        copies.push_back({m.place, S_ISDIR(st.st_mode), talvek::pool_rules::change_time_of(st.st_ctime)});
        holders.push_back(m.handle);
    }
    if (holders.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find file \"%s\" on any member of pool %p",
               path.c_str(), pool);
        return false;
    }
    // A single copy needs no rule, so the setting is not even read and a bad value cannot make
    // this case fail.
    if (holders.size() == 1) {
        member = holders.front();
        return true;
    }
    const std::uint32_t rule = VP::GetAmbiguityResolutionSetting();
    const std::optional<std::size_t> shown = talvek::pool_rules::visible_copy(copies, rule);
    // No choice comes back for a rule that the pool rules do not accept; member is then left
    // unchanged, as on each failure here.
    if (!shown) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect ambiguity resolution: %lu",
               static_cast<unsigned long>(rule));
        return false;
    }
    member = holders[*shown];
    return true;
}

} // namespace VP_UI
