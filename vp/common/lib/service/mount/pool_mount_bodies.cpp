// The service bodies of mounting and unmounting a pool: the members'
// availability, the checks that refuse a mount, the user-log lines about
// damaged, inaccessible and disowned members, the automount preference, and
// the platform steps under the pool's mount lock.
#include <string>

#include "pool_mount_checks_internal.h"
#include "pool_mount_steps_internal.h"
#include "pool_mount_support_internal.h"
#include "pool_recovery_schedule_internal.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_printf.h"
#include "store_hold.h"
#include "vplib/vp_busy_list.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_store.h"
#include "vplib/vp_user_log_lines.h"

namespace {

// The QX_LOG_USER bit is added to an ordinary level, so a line keeps its severity and is also
// marked for the user log.
constexpr std::uint32_t kUserError = QX_LOG_ERROR | QX_LOG_USER;
constexpr std::uint32_t kUserWarning = QX_LOG_WARNING | QX_LOG_USER;
constexpr std::uint32_t kUserInfo = QX_LOG_INFO | QX_LOG_USER;

using talvek::service::MemberFacts;
using talvek::service::MemberFactsList;

// A member's name for the disowned-member line.
std::string disowned_member_name(void* context, VP_MEMBER_HANDLE member)
{
    // Tries names from best to worst: the member's own name, its priority, its handle and at last
    // a fixed text. A success that leaves name null also falls through to the next choice.
    qx_char* name = nullptr;
    if (qx_succeeded(vp_impl_GetMemberName(context, member, &name)) && name != nullptr) {
        qx_memory_ptr<qx_char> owned(name);
        return name;
    }
    // The longest priority text, "Volume <4294967295>", takes 19 characters and the ending zero,
    // well within the buffer.
    char text[32] = {};
    std::uint32_t priority = 0;
    const qx_result r = qx_succeeded(vpd_GetMemberPriority(member, &priority))
                            ? qx_format(text, sizeof text, "Volume <%u>", priority)
                            : qx_format(text, sizeof text, "Volume [%p]", static_cast<void*>(member));
    return qx_failed(r) ? std::string("<Unknown volume>") : std::string(text);
}

// The platform mount; a success code of the platform step becomes plain success.
qx_result MountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags,
                    talvek::service::PoolMountHold& hold, const talvek::service::PoolFacts& facts)
{
    qx_result r = talvek::service::do_mount_pool_held(context, pool, flags, hold, facts);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "OS specific mount failed Result is %_r (%_z)", &r, &r);
        return r;
    }
    return qx_success();
}

// Hands back the platform step's result as it is, success codes included, where MountPool flattens
// them. The user-log line is left to the caller, which knows whether a refusal is final.
qx_result UmountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags, const QXGUID& guid)
{
    const qx_result r = talvek::service::do_unmount_pool_held(context, pool, flags, guid);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "OS specific unmount failed Result is %_r (%_z)", &r, &r);
    return r;
}

// Writes a user line for each member whose identity is missing or whose access is denied; members
// with other statuses are passed over. The result reports only failed name lookups, and the last
// of these wins. A member without a status is logged but does not change the result.
qx_result log_unusable_members(const MemberFactsList& members)
{
    qx_result r = qx_success();
    qx_result result = qx_success();
    for (const MemberFacts& m : members) {
        VP_MEMBER_HANDLE member = m.handle;
        if (!m.has_status()) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the status for member %p Result is %_r (%_z)", static_cast<void*>(member),
                   &m.stats_read, &m.stats_read);
            continue;
        }
        const std::uint32_t status = m.status;
        if (status != VP_MEMBER_IDENTITY_MISSING && status != VP_MEMBER_ACCESS_DENIED)
            continue;
        qx_char* name = nullptr;
        r = vpd_GetMemberSuggestedName(member, &name);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to get the suggested name of member %p Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
            // The failure is remembered but the loop goes on, so one unnamed member does not keep
            // the others out of the user log.
            result = r;
            continue;
        }
        qx_memory_ptr<qx_char> owned(name);
        // A lookup can succeed and still give no name; the text must not be null for the %_s
        // below.
        const qx_char* text = name != nullptr ? name : "";
        if (status == VP_MEMBER_IDENTITY_MISSING)
            QX_LOG(QX_LOG_CAT_VPLIB, kUserError,
                   "VolumeGUID.vpg for volume %_s is missing or corrupted. To fix this problem remove volume "
                   "%_s "
                   "from the pool, add it again and then apply the changes.",
                   text, text);
        else
            QX_LOG(QX_LOG_CAT_VPLIB, kUserError,
                   "The network share %_s is inaccessible. Please make sure that Talvek has valid network "
                   "credentials for the share's server in the Manage Passwords dialog.",
                   text);
    }
    return result;
}

// Only collects and warns; removing is left to remove_members. New entries are added to the end of
// the list, so a caller that wants a fresh list has to clear it first.
void disowned_members(void* context, const MemberFactsList& members, VP_MEMBER_HANDLE_LIST* disowned)
{
    for (const MemberFacts& m : members) {
        VP_MEMBER_HANDLE member = m.handle;
        const qx_result r = vpd_MemberIsOwnedByParentPool(member);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to determine if volume %p is still owned by this pool Result is %_r (%_z)",
                   static_cast<void*>(member), &r, &r);
            // Ownership that cannot be determined is not taken as lost: the member stays out of
            // the list and so stays in the pool.
            continue;
        }
        // The answer is carried in the result's code: QX_CODE_NO in a successful result means
        // another pool has the member. That is why a failed call has to be sorted out before this
        // test.
        if (!qx_is_code(r, QX_CODE_NO))
            continue;
        const std::string name = disowned_member_name(context, member);
        QX_LOG(
            QX_LOG_CAT_VPLIB, kUserWarning,
            "Member %_s has been added to another pool on another machine. The member should be used in one "
            "pool only.",
            name.c_str());
        disowned->push_back(member);
    }
}

// Success QX_CODE_FOUND when there were disowned members to remove,
// QX_CODE_NOT_FOUND when there were none. Those removed leave `members`.
qx_result remove_members(void* context, VP_POOL_HANDLE pool, const VP_MEMBER_HANDLE_LIST& disowned,
                         MemberFactsList* members)
{
    for (VP_MEMBER_HANDLE member : disowned) {
        // The removal takes the handle by pointer, so it is given a copy, and member keeps the
        // value that the erase below compares with.
        VP_MEMBER_HANDLE removed = member;
        if (qx_failed(vp_impl_RemoveMemberFromPool(context, &removed, 0))) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to remove disowned volume from pool %p",
                   static_cast<void*>(pool));
            // A member that could not be removed keeps its entry in the facts, in step with the
            // pool that still has it.
            continue;
        }
        if (members != nullptr)
            std::erase_if(*members, [&](const MemberFacts& m) { return m.handle == member; });
    }
    return disowned.empty() ? qx_success(QX_CODE_NOT_FOUND) : qx_success(QX_CODE_FOUND);
}

// Works on facts already read instead of walking the pool again. The disowned handles are gathered
// in full before the first removal, because remove_members erases from the same list that
// disowned_members iterates over.
qx_result remove_disowned_members(void* context, VP_POOL_HANDLE pool, MemberFactsList* members)
{
    VP_MEMBER_HANDLE_LIST disowned;
    disowned_members(context, *members, &disowned);
    return remove_members(context, pool, disowned, members);
}

// Gives the sentence for the user's line about a refused mount. Codes without a sentence give an
// empty text, so that line then ends after the error code.
const char* refusal_text(qx_result r)
{
    if (qx_is_code(r, QX_CODE_REMOTE_DOWN))
        return "The pool file system (kova) is not running.";
    if (qx_is_code(r, QX_CODE_POOL_EMPTY))
        return "The pool has no members added to it. Talvek does not mount empty pools.";
    if (qx_is_code(r, QX_CODE_NOT_ONLINE))
        return "Some of the members of the pool are missing.";
    if (qx_is_code(r, QX_CODE_ALL_MEMBERS_MISSING))
        return "All of the pool members are missing.";
    return "";
}

// Steps 3 to 9 of a mount, with the pool's mount lock held, on the facts read
// once for the whole mount: each member's stats are read here, once.
qx_result checked_mount(void* context, VP_POOL_HANDLE pool, std::uint32_t flags,
                        talvek::service::PoolFacts& facts, talvek::service::PoolMountHold& hold)
{
    void* const handle = static_cast<void*>(pool);
    const std::string name = facts.display_name();
    talvek::service::read_member_stats(context, &facts.members, true);
    std::uint32_t availability = 0;
    // Availability is worked out before the disowned members go, so they count in it. A member
    // walk that failed partway also ends here, since a partial list cannot tell whether members
    // are missing.
    if (!talvek::service::members_availability(pool, facts.members, facts.members_read, &availability)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to determine the availability of the pool members");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // An empty pool is refused whatever the flags say; the two flags below only decide about
    // missing members.
    if (availability == VP_MEMBERS_NONE) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Pool %p is empty and will not be mounted", handle);
        return qx_error(QX_CODE_POOL_EMPTY);
    }
    // With this flag one absent member is enough to refuse. Of three members, one offline gives
    // QX_CODE_NOT_ONLINE, while all three offline gives QX_CODE_ALL_MEMBERS_MISSING, so the user
    // is told which case it was.
    if ((flags & VP_MOUNT_REFUSE_SOME_MISSING) != 0 && availability != VP_MEMBERS_ALL_ONLINE) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Some of the members of pool %p are missing. The pool will not be mounted", handle);
        return qx_error(availability == VP_MEMBERS_NONE_ONLINE ? QX_CODE_ALL_MEMBERS_MISSING
                                                               : QX_CODE_NOT_ONLINE);
    }
    // The milder flag: three members with one online still mount. With neither flag set, even a
    // pool whose members are all offline goes on to the platform step.
    if ((flags & VP_MOUNT_REFUSE_ALL_MISSING) != 0 && availability == VP_MEMBERS_NONE_ONLINE) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "All of the members of pool %p are missing. The pool will not be mounted", handle);
        return qx_error(QX_CODE_ALL_MEMBERS_MISSING);
    }
    // Trouble in writing these lines does not stop the mount.
    if (qx_failed(log_unusable_members(facts.members)))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to log all corrupted and inaccessible members of pool %p", handle);
    // Has to come before MountPool, which gets the same facts: members removed here are then no
    // longer among those handed to the platform step.
    const qx_result disowned = remove_disowned_members(context, pool, &facts.members);
    if (qx_failed(disowned))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to remove disowned members from pool %p", handle);

    qx_result r = MountPool(context, pool, flags, hold, facts);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to mount pool %p Result is %_r (%_z)", handle, &r, &r);
        return r;
    }
    // Uses the availability found before the disowned members were removed; it is not worked out
    // again.
    if (availability == VP_MEMBERS_ALL_ONLINE)
        QX_LOG(QX_LOG_CAT_VPLIB, kUserInfo, "Pool %_s mounted successfully.", name.c_str());
    else
        QX_LOG(QX_LOG_CAT_VPLIB, kUserWarning,
               "Pool %_s mounted successfully but not all of its members were available.", name.c_str());
    // Set only once the pool is mounted, so a refused mount leaves the preference alone. If
    // setting it fails, the mount still stands.
    if (qx_failed(vpd_SetPoolAutomountPreferenceForCurrentMachine(pool, 1)))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Mounted pool %p may not be automounted at next system start", handle);
    // Both results are successes. Callers have to test with qx_failed and look at the code only to
    // learn that disowned members were found.
    return qx_is_code(disowned, QX_CODE_FOUND) ? qx_success(QX_CODE_MOUNTED_WITHOUT_DISOWNED) : qx_success();
}

} // namespace

// Sums up the members' statuses: of three members, three online give ALL_ONLINE, two SOME_OFFLINE
// and none NONE_ONLINE, while an empty list gives NONE. The return value tells whether the answer
// can be used; it is false when the walk failed or a member has no status, although availability
// has been written by then.
bool talvek::service::members_availability(VP_POOL_HANDLE pool, const MemberFactsList& members,
                                           qx_result walked, std::uint32_t* availability)
{
    *availability = VP_MEMBERS_ALL_ONLINE;
    bool answered = true;
    if (qx_failed(walked)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get volume from pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &walked, &walked);
        // The loop still runs over the members that were reached, but the answer stays marked as
        // unusable.
        answered = false;
    }
    std::size_t online = 0;
    for (const MemberFacts& m : members) {
        if (!m.has_status()) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get stats for volume %p",
                   static_cast<void*>(m.handle));
            return false;
        }
        // Any status other than VP_MEMBER_ONLINE counts as offline here, including a missing
        // identity and denied access.
        if (m.status == VP_MEMBER_ONLINE)
            ++online;
        else
            *availability = VP_MEMBERS_SOME_OFFLINE;
    }
    if (*availability == VP_MEMBERS_SOME_OFFLINE && online == 0)
        *availability = VP_MEMBERS_NONE_ONLINE;
    // Comes last because an empty list passes the loop untouched and would otherwise be reported
    // as all online.
    if (members.empty())
        *availability = VP_MEMBERS_NONE;
    return answered;
}

qx_result vp_GetPoolStatus(const QXGUID* pool, std::uint32_t* status)
{
    const qx_result r = vp_SYSCTL_GetPoolStatus(pool, status);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_SYSCTL_GetPoolStatus failed! Result is %_r (%_z)", &r, &r);
    return r;
}

// Makes its own walk and stats reading for callers that hold no facts. The walk's result is passed
// on unchecked, since members_availability logs it and turns it into false.
bool vp_GetPoolMembersAvailability(void* context, VP_POOL_HANDLE pool, std::uint32_t* availability)
{
    MemberFactsList members;
    const qx_result walked = talvek::service::walk_members(pool, &members);
    talvek::service::read_member_stats(context, &members, false);
    return talvek::service::members_availability(pool, members, walked, availability);
}

// Walks the pool itself and then shares log_unusable_members with the mount. A failed walk ends it
// before any user line is written.
qx_result LogCorruptedAndInaccessibleMembers(void* context, VP_POOL_HANDLE pool)
{
    MemberFactsList members;
    const qx_result r = talvek::service::walk_members(pool, &members);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to iterate over the members of pool %p Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return r;
    }
    talvek::service::read_member_stats(context, &members, false);
    return log_unusable_members(members);
}

// Leaves the pool as it is and only fills the list with members that another pool has taken.
// Success does not mean that there were none; the caller has to look at the list.
qx_result vp_impl_CheckPoolMembersOwners(void* context, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE_LIST* disowned)
{
    if (disowned == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Cleared before the walk, so the list holds nothing stale when the walk fails.
    disowned->clear();
    MemberFactsList members;
    const qx_result r = talvek::service::walk_members(pool, &members);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to iterate through the volumes in pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    disowned_members(context, members, disowned);
    return qx_success();
}

qx_result RemoveDisownedMembers(void* context, VP_POOL_HANDLE pool)
{
    VP_MEMBER_HANDLE_LIST disowned;
    const qx_result r = vp_impl_CheckPoolMembersOwners(context, pool, &disowned);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to check the owners of the members in pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    // No facts list is kept here, hence the null. The success code, QX_CODE_FOUND or
    // QX_CODE_NOT_FOUND, goes on to the caller.
    return remove_members(context, pool, disowned, nullptr);
}

// Without a wanted check the mount depends only on the pool's status and members.
qx_result vp_impl_MountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    return talvek::service::mount_pool_if_wanted(context, pool, flags, nullptr);
}

// The facts are read first because the lock needs the GUID. Under the lock come the caller's
// condition, the status and then checked_mount. Failures of checked_mount and an unreachable kova
// are written to the user log; the other early returns are not.
qx_result talvek::service::mount_pool_if_wanted(void* context, VP_POOL_HANDLE pool, std::uint32_t flags,
                                                MountWanted wanted)
{
    void* const handle = static_cast<void*>(pool);
    // The pool's GUID, name and members, read once for the whole step.
    talvek::service::PoolFacts facts;
    qx_result r = talvek::service::read_pool_facts(pool, true, &facts);
    if (qx_failed(r))
        return r;
    const std::string name = facts.display_name();
    // Held from the status check to the end: a second mount waits and finds the pool mounted.
    talvek::service::PoolMountHold hold(facts.guid);
    // Asked under the lock, so the answer cannot be overtaken by another mount or unmount that
    // takes this lock. A QX_CODE_NO is returned as it came: a success result with nothing mounted.
    if (wanted != nullptr) {
        r = wanted(pool, facts.guid);
        if (qx_failed(r) || qx_is_code(r, QX_CODE_NO))
            return r;
    }
    const auto refused = [&](qx_result why) {
        QX_LOG(QX_LOG_CAT_VPLIB, kUserError, "Pool %_s failed to mount. Error code <0x%X>: %s", name.c_str(),
               static_cast<unsigned>(why), refusal_text(why));
        return why;
    };
    std::uint32_t status = 0;
    r = talvek::service::pool_mount_status(facts.guid, &status);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the status of pool %p Result is %_r (%_z)",
               handle, &r, &r);
        // No pool can be mounted while kova does not answer.
        return talvek::service::kova_not_reachable(r) ? refused(qx_error(QX_CODE_REMOTE_DOWN)) : r;
    }
    // Any status but VP_POOL_NOT_MOUNTED blocks the mount, not just VP_POOL_MOUNTED. No user line
    // is written, as the pool has not failed.
    if (status != VP_POOL_NOT_MOUNTED) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Pool %p is already mounted", handle);
        return qx_error(QX_CODE_POOL_IS_MOUNTED);
    }
    r = checked_mount(context, pool, flags, facts, hold);
    return qx_failed(r) ? refused(r) : r;
}

// Takes no PoolMountHold of its own. The first step holds the pool's lock while it waits for
// mount(8), so waiting for that lock here would leave both waiting for each other; the step called
// below is admitted through the first step's hold instead.
qx_result vp_impl_MountPoolInternal(VP_POOL_HANDLE pool, const qx_char* device_path,
                                    const qx_char* mount_point, std::uint32_t flags)
{
    return vplib_mount_pool_internal(pool, device_path, mount_point, flags);
}

// Tries the cheap ways first: a pending recovery is ended and the mount of an ended kova is
// cleared, either of which can be the whole dismount. Only a pool that kova reports as mounted,
// and that is not busy, reaches the platform unmount. The lock is held throughout, so no mount
// under the same lock can come in between.
qx_result vp_impl_UmountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    void* const handle = static_cast<void*>(pool);
    QXGUID guid{};
    qx_result r = vpd_GetPoolGUID(pool, &guid);
    if (qx_failed(r))
        return r;
    const std::string name = talvek::service::pool_display_name(pool);
    talvek::service::PoolMountHold hold(guid);
    // A pool that the recovery after an ended kova is still to mount again
    // stays dismounted: that recovery ends here, under the same lock as its tries.
    const bool recovering = talvek::service::end_recovery(guid);
    // The ending shared by the paths that need no platform unmount: it writes the user line and,
    // unless the caller wants automount kept, clears the preference.
    const auto dismounted = [&] {
        QX_LOG(QX_LOG_CAT_VPLIB, kUserInfo, "Pool %_s dismounted successfully.", name.c_str());
        if ((flags & VP_UNMOUNT_KEEP_AUTOMOUNT) == 0)
            vpd_SetPoolAutomountPreferenceForCurrentMachine(pool, 0);
        return qx_success();
    };
    // A mount whose kova ended is still in the table: clearing it is the
    // dismount. First, since a kova not yet started again cannot tell the
    // pool's status.
    if (talvek::service::clear_dead_pool_mount(pool, guid))
        return dismounted();
    std::uint32_t status = 0;
    r = vp_impl_GetPoolStats(context, pool, nullptr, nullptr, &status);
    // kova ended between the look at the mount and the status call.
    if (qx_failed(r) && !recovering && talvek::service::clear_mount_of_ended_kova(pool, guid))
        return dismounted();
    // While a recovery was pending, a failed status call is no error; the test after this block
    // treats it as not mounted.
    if (qx_failed(r) && !recovering) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to get the status of pool %_s(%p) Result is %_r (%_z)", name.c_str(), handle, &r, &r);
        // kova does not answer: whether the pool is mounted is unknown, so
        // it stays as it is; the refusal is the administrator's to read.
        if (talvek::service::kova_not_reachable(r)) {
            r = qx_error(QX_CODE_REMOTE_DOWN);
            vp_LogPoolDismountFailure(QX_LOG_CAT_VPLIB, __func__, name.c_str(), r);
        }
        return r;
    }
    // Not mounted while it waited for its next try: ending the recovery was the dismount.
    if (recovering && (qx_failed(r) || status != VP_POOL_MOUNTED))
        return dismounted();
    if (status != VP_POOL_MOUNTED) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Pool %_s(%p) is not mounted", name.c_str(), handle);
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    }
    // Asked even when the flags force the unmount, so a running optimize or release is not cut off
    // by force.
    std::uint32_t busy = VP_POOL_NOT_BUSY;
    r = vp_PoolBusyListQuery(pool, &busy);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to get the busy status of pool %_s(%p) Result is %_r (%_z)", name.c_str(), handle, &r,
               &r);
        return r;
    }
    if (busy != VP_POOL_NOT_BUSY) {
        // Any busy state other than optimizing is reported as a release.
        const bool optimizing = busy == VP_POOL_BUSY_OPTIMIZING;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Pool %_s(%p) is busy with %s operation", name.c_str(), handle,
               optimizing ? "an optimize" : "a release");
        return qx_error(optimizing ? QX_CODE_POOL_OPTIMIZING : QX_CODE_POOL_RELEASING);
    }
    r = UmountPool(context, pool, flags, guid);
    if (qx_failed(r)) {
        // A refusal the caller puts to its user is no outcome yet: the pool
        // may still go, forced; the caller writes the line if it stays.
        const bool asked = (flags & VP_UNMOUNT_CALLER_ASKS) != 0 && (flags & VP_UNMOUNT_FORCED) == 0 &&
                           vp_unmount_refused_for_files_in_use(r);
        // With VP_UNMOUNT_CALLER_ASKS alone, a refusal for files in use is left unlogged. With
        // VP_UNMOUNT_FORCED also set there is nothing more to ask, so the same refusal is written.
        if (!asked)
            vp_LogPoolDismountFailure(QX_LOG_CAT_VPLIB, __func__, name.c_str(), r);
        return r;
    }
    QX_LOG(QX_LOG_CAT_VPLIB, kUserInfo, "Pool %_s dismounted successfully.", name.c_str());
    // Reached only after the unmount worked, so a refused one leaves the automount preference as
    // it was. A failure to clear it is logged but does not change the result.
    if ((flags & VP_UNMOUNT_KEEP_AUTOMOUNT) == 0) {
        const qx_result kept = vpd_SetPoolAutomountPreferenceForCurrentMachine(pool, 0);
        if (qx_failed(kept))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Dismounted pool %_s(%p) may be automounted at next system start Result is %_r (%_z)",
                   name.c_str(), handle, &kept, &kept);
    }
    return r;
}
