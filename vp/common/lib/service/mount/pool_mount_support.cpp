// Helpers of the pool mount, unmount and remount.
#include "pool_mount_support_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mountinfo.h"
#include "platform/paths.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "store_hold.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_service_contract.h" // member status
#include "vplib/vp_share_polling.h"
#include "vplib/vp_store.h"

namespace talvek::service {

// The status also counts as read when only the free space is unknown; pool_total_of is stricter
// and leaves out a member whose read failed for whatever reason.
bool MemberFacts::has_status() const
{
    return qx_succeeded(stats_read) || qx_is_code(stats_read, QX_CODE_FREE_SPACE_UNKNOWN);
}

// The handle is both cursor and result: null asks for the first member, and success with null
// means the end was reached. Members are appended, so a failure midway leaves those already found
// in the list; the caller has to look at the result before taking the list as complete.
qx_result walk_members(VP_POOL_HANDLE pool, MemberFactsList* members)
{
    StoreHold hold;
    for (VP_MEMBER_HANDLE member = nullptr;;) {
        const qx_result r = vpd_GetMember(pool, &member);
        if (qx_failed(r) || member == nullptr)
            return r;
        members->push_back(MemberFacts{.handle = member});
    }
}

// Only an unreadable GUID fails the call. Failures of the name or the member walk stay in
// name_read and members_read for the caller to judge. Without with_members both member fields are
// left alone, so that a caller can walk the members later, under the pool's mount lock.
qx_result read_pool_facts(VP_POOL_HANDLE pool, bool with_members, PoolFacts* facts)
{
    // walk_members takes its own hold while this one is in force, so a hold must be able to nest
    // on one thread.
    StoreHold hold;
    facts->pool = pool;
    qx_result r = vpd_GetPoolGUID(pool, &facts->guid);
    if (qx_failed(r))
        return r;
    qx_char* name = nullptr;
    facts->name_read = vpd_GetPoolName(pool, &name);
    if (qx_succeeded(facts->name_read) && name != nullptr) {
        qx_memory_ptr<qx_char> owned(name);
        facts->name = name;
        facts->has_name = true;
    }
    if (with_members)
        facts->members_read = walk_members(pool, &facts->members);
    return qx_success();
}

// The outcome is kept per member in stats_read, and one failure does not stop the rest. Without
// with_sizes the totals are not filled in, so pool_total_of needs a reading made with sizes.
void read_member_stats(void* context, MemberFactsList* members, bool with_sizes)
{
    for (MemberFacts& m : *members) {
        // Set before the call, so that a read that fails without writing a status leaves the
        // member as not online.
        m.status = VP_MEMBER_NOT_ONLINE;
        m.stats_read = vp_impl_GetMemberStats(context, m.handle, with_sizes ? &m.total : nullptr,
                                              with_sizes ? &m.used : nullptr, &m.status);
    }
}

// Members whose stats failed are left out of the sum: totals of 100 and 50 beside a failed third
// give 150. An empty list gives 0 with success. On failure *total is not written.
qx_result pool_total_of(const PoolFacts& facts, std::uint64_t* total)
{
    std::uint64_t sum_total = 0, sum_used = 0;
    for (const MemberFacts& m : facts.members) {
        if (qx_failed(m.stats_read)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to get the stats of member %p Result is %_r (%_z)", static_cast<void*>(m.handle),
                   &m.stats_read, &m.stats_read);
            continue;
        }
        sum_total += m.total;
        sum_used += m.used;
    }
    if (sum_total < sum_used) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Total size appears to be less than the used size?");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    *total = sum_total;
    return qx_success();
}

// Gives the bare name, to which callers add "/dev/" to match a mount's source. On failure
// *bsd_name keeps its old content, which is why callers clear it themselves.
qx_result pool_disk_bsd_name(const QXGUID& pool, std::string* bsd_name)
{
    char buffer[1024] = {};
    const qx_result r = qx_lpc_vp_bd_get_bsdname(&pool, buffer, sizeof buffer);
    if (qx_succeeded(r))
        *bsd_name = buffer;
    return r;
}

// Empty stands both for no recorded point and for a failed read; pool_mount_point keeps the two
// apart.
std::string stored_mount_point(VP_POOL_HANDLE pool)
{
    qx_char* stored = nullptr;
    if (qx_failed(vpd_GetPoolMountPoint(pool, &stored)) || stored == nullptr)
        return {};
    qx_memory_ptr<qx_char> owned(stored);
    return stored;
}

// A recorded point is returned without checking it against the mount table. Only when the store
// answers that there is none is the pool's disk looked up among the mounts; a failed store read is
// returned as it is.
qx_result pool_mount_point(VP_POOL_HANDLE pool, const QXGUID& guid, std::string* mount_point)
{
    qx_char* stored = nullptr;
    qx_result r = vpd_GetPoolMountPoint(pool, &stored);
    if (qx_failed(r))
        return r;
    if (stored != nullptr) {
        qx_memory_ptr<qx_char> owned(stored);
        *mount_point = stored;
        return qx_success();
    }
    std::string bsd_name;
    if (qx_failed(pool_disk_bsd_name(guid, &bsd_name)))
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    std::vector<MountEntry> mounts;
    if (!read_mountinfo(&mounts))
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    // The newest mount of the disk is of kova's live connection (older ones
    // may be left dead by an earlier kova); of the mounts of that connection
    // the first is the pool's own, the later ones binds of it.
    const std::string source = "/dev/" + bsd_name;
    const auto of_disk = [&](const MountEntry& m) { return m.fs_type == "fuse.kova" && m.source == source; };
    // With the disk's mounts listed as A on device 0:40, then B and C on 0:52, the newest is C,
    // and the search below from the front for 0:52 answers B. That search needs no check for the
    // end, since the newest entry itself matches.
    const auto newest = std::find_if(mounts.rbegin(), mounts.rend(), of_disk);
    if (newest == mounts.rend())
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    const auto own = std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& m) {
        return of_disk(m) && m.device == newest->device;
    });
    *mount_point = own->mount_point;
    return qx_success();
}

// The paths are copied under the definition lock and the volumes shown after its release. Each
// path is tried even after a failure, and the first failure is answered.
qx_result show_definition_members(VP_POOL_HANDLE pool)
{
    std::vector<std::string> paths;
    vpd_AcquireVPDefLock();
    for (VP_MEMBER_HANDLE member = nullptr;;) {
        if (qx_failed(vpd_GetMember(pool, &member)) || member == nullptr)
            break;
        qx_char* path = nullptr;
        if (qx_succeeded(vpd_GetMemberMountPath(member, &path)) && path != nullptr) {
            qx_memory_ptr<qx_char> owned(path);
            if (*path != '\0')
                paths.emplace_back(path);
        }
    }
    vpd_ReleaseVPDefLock();
    // Shares are hidden by mounting them again; polling must not meddle meanwhile.
    vp_NetworkSharePollingThreadProcTempDisable();
    // Nothing may return between here and the enabling below, or share polling would stay
    // disabled.
    qx_result first = qx_success();
    for (const std::string& path : paths) {
        const qx_result r = vplib_hide_show_volume(nullptr, path.c_str(), 0, 0);
        if (qx_failed(r) && qx_succeeded(first))
            first = r;
    }
    vp_NetworkSharePollingThreadProcTempEnable();
    return first;
}

// After a successful unmount, waits up to 5 s for kova to stop reporting the pool as mounted. A
// failed status call ends the wait too, and running out of time is not an error: the unmount's own
// result is answered.
qx_result unmount_pool_fs(const QXGUID& guid, const char* mount_point, std::uint32_t flags)
{
    const qx_result r = qx_fs_unmount(mount_point, flags);
    if (qx_failed(r))
        return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::uint32_t status = VP_POOL_MOUNTED;
    while (qx_succeeded(vp_SYSCTL_GetPoolStatus(&guid, &status)) && status == VP_POOL_MOUNTED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r;
}

// Failures are only logged, and the later steps run regardless. Without a GUID the unmount is done
// without the wait for kova. The pool's disk and mount point folder are not touched here.
void undo_pool_mount(VP_POOL_HANDLE pool, const std::string& mount_point)
{
    QXGUID guid{};
    qx_result r = vpd_GetPoolGUID(pool, &guid);
    r = qx_succeeded(r) ? unmount_pool_fs(guid, mount_point.c_str(), VP_UNMOUNT_FORCE)
                        : qx_fs_unmount(mount_point.c_str(), VP_UNMOUNT_FORCE);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to revert mounting of pool '%s' Result is %_r (%_z)",
               mount_point.c_str(), &r, &r);
    vpd_SetPoolMountPoint(pool, nullptr);
    r = show_definition_members(pool);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vplib_hide_show_volumes() failed. Result is %_r (%_z)", &r,
               &r);
}

void remove_mount_folder(const std::string& mount_point)
{
    // The trailing slash keeps a sibling folder whose name merely begins the same from matching.
    // rmdir removes only an empty folder, so one with content stays.
    const std::string volumes = path_of(PathKind::Volumes) + "/";
    if (mount_point.compare(0, volumes.size(), volumes) != 0)
        return; // a mount point someone else chose is theirs to keep
    if (::rmdir(mount_point.c_str()) != 0)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Mount point '%s' left in place, errno = %d",
               mount_point.c_str(), errno);
}

} // namespace talvek::service
