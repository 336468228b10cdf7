// Pool mounts whose kova is gone: a kova that crashed leaves its FUSE mounts
// in the table, answering ENOTCONN to everyone. They are detached and their
// pools mounted again once kova serves, tried again until the mount holds (a
// second crash may fail the first try); a mount found alive after a restart
// of the service gets its mount point back in the store.
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mountinfo.h"
#include "pool_mount_checks_internal.h"
#include "pool_mount_lock_internal.h"
#include "pool_mount_steps_internal.h"
#include "pool_mount_support_internal.h"
#include "pool_recovery_schedule_internal.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "store_hold.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volume_notify.h"

namespace talvek::service {

namespace {

// statfs, not stat: the kernel answers a stat of the root from its cache
// even after the connection is gone, a statfs always asks kova.
bool is_dead(const std::string& mount_point)
{
    struct statfs fs {};
    return ::statfs(mount_point.c_str(), &fs) != 0 && errno == ENOTCONN;
}

// The pool's fuse.kova mounts, newest first: at the point the store
// recorded, or, where it recorded none (a restart of the service lost it),
// those of the pool's disk. A disk's name does not outweigh a recorded
// point: another mount can show it too (one left dead by a disk server that
// numbered its disks anew, or another service's pool), and taking that one
// for the pool's would clear a live pool.
std::vector<std::string> pool_fs_mounts(VP_POOL_HANDLE pool, const QXGUID& guid,
                                        const std::vector<MountEntry>& mounts)
{
    const std::string stored = stored_mount_point(pool);
    std::string source;
    if (stored.empty()) {
        std::string bsd_name;
        if (qx_succeeded(pool_disk_bsd_name(guid, &bsd_name)) && !bsd_name.empty())
            source = "/dev/" + bsd_name;
    }
    std::vector<std::string> found;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (it->fs_type == "fuse.kova" &&
            ((!stored.empty() && it->mount_point == stored) || (!source.empty() && it->source == source)))
            found.push_back(it->mount_point);
    return found;
}

} // namespace

bool clear_dead_pool_mount(VP_POOL_HANDLE pool, const QXGUID& guid)
{
    std::vector<MountEntry> mounts;
    if (!read_mountinfo(&mounts))
        return false;
    std::vector<std::string> dead;
    for (const std::string& point : pool_fs_mounts(pool, guid, mounts))
        if (is_dead(point))
            dead.push_back(point);
    if (dead.empty())
        return false;
    std::string bsd_name;
    if (qx_failed(pool_disk_bsd_name(guid, &bsd_name)))
        bsd_name.clear();
    const std::string name = pool_display_name(pool);
    {
        // Our own unmount, not news from outside.
        IgnoredVolume quiet(bsd_name);
        for (const std::string& point : dead)
            if (::umount2(point.c_str(), MNT_DETACH) != 0)
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Detaching the dead mount %s failed, errno = %d",
                       point.c_str(), errno);
    }
    vpd_SetPoolMountPoint(pool, nullptr);
    const qx_result destroyed = qx_lpc_vp_bd_destroy_disk(&guid);
    if (qx_failed(destroyed) && !qx_is_code(destroyed, QX_CODE_VOLUME_NOT_FOUND))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to destroy disk for pool %s Result is %_r (%_z)",
               name.c_str(), &destroyed, &destroyed);
    const qx_result shown = show_definition_members(pool);
    if (qx_failed(shown))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vplib_hide_show_volumes() failed. Result is %_r (%_z)",
               &shown, &shown);
    for (const std::string& point : dead)
        remove_mount_folder(point);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING | QX_LOG_USER,
           "Pool %_s stopped answering: the pool file system (kova) ended. Its mount at %_s was cleared.",
           name.c_str(), dead.front().c_str());
    return true;
}

} // namespace talvek::service

namespace {

using namespace talvek::service;
using talvek::MountEntry;
using talvek::read_mountinfo;

// Whether kova answers its kernel calls (it is not mid-restart).
bool kova_serves()
{
    const QXGUID nobody{};
    std::uint32_t status = 0;
    return qx_succeeded(vp_SYSCTL_GetPoolStatus(&nobody, &status));
}

bool any_dead_kova_mount()
{
    std::vector<MountEntry> mounts;
    if (!read_mountinfo(&mounts))
        return false;
    for (const MountEntry& m : mounts)
        if (m.fs_type == "fuse.kova" && is_dead(m.mount_point))
            return true;
    return false;
}

} // namespace

bool talvek::service::clear_mount_of_ended_kova(VP_POOL_HANDLE pool, const QXGUID& guid)
{
    using namespace std::chrono_literals;
    // Nothing to wait for without a mount of the pool in the table.
    std::vector<MountEntry> mounts;
    if (kova_serves() || !read_mountinfo(&mounts) || pool_fs_mounts(pool, guid, mounts).empty())
        return false;
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        if (clear_dead_pool_mount(pool, guid))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

namespace {

// A pool kova serves whose mount point the store lost (a restart of the
// service): read back from the mount.
void adopt_mount_point(VP_POOL_HANDLE pool, const QXGUID& guid)
{
    std::uint32_t status = 0;
    if (qx_failed(vp_SYSCTL_GetPoolStatus(&guid, &status)) || status != VP_POOL_MOUNTED)
        return;
    if (!stored_mount_point(pool).empty())
        return;
    std::string mount_point;
    if (qx_succeeded(pool_mount_point(pool, guid, &mount_point)))
        vpd_SetPoolMountPoint(pool, mount_point.c_str());
}

void log_given_up(VP_POOL_HANDLE pool)
{
    const std::string name = pool_display_name(pool);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_USER,
           "Pool %_s was not mounted again within %u minutes after the pool file system (kova) ended. It "
           "stays dismounted.",
           name.c_str(), static_cast<unsigned>(kRecoveryTime.count()));
}

// Asked under the pool's mount lock before each try: a dismount since
// ended the recovery, and the automount rules decide, as at a start (a pool
// that was mounted has its preference set).
qx_result still_wanted(VP_POOL_HANDLE pool, const QXGUID& guid)
{
    if (!recovering(guid))
        return qx_success(QX_CODE_NO);
    bool ok = false;
    const qx_result r = vp_PoolIsOkForAutomount(pool, &ok);
    if (qx_failed(r))
        return r;
    if (!ok)
        end_recovery(guid);
    return ok ? qx_success() : qx_success(QX_CODE_NO);
}

void give_up_expired(RecoveryClock::time_point now)
{
    for (const QXGUID& guid : end_expired_recoveries(now)) {
        const VP_POOL_HANDLE pool = pool_with_guid(guid);
        if (pool != nullptr)
            log_given_up(pool);
    }
}

// One try for each pool whose try is due, in the store's order; the last
// failure is answered.
qx_result try_recoveries()
{
    // Also the pools removed meanwhile, which no try ends.
    give_up_expired(RecoveryClock::now());
    qx_result result = qx_success(QX_CODE_NOT_FOUND);
    for (VP_POOL_HANDLE pool : loaded_pools()) {
        QXGUID guid{};
        if (qx_failed(vpd_GetPoolGUID(pool, &guid)))
            continue;
        const std::optional<unsigned> number = due_try(guid, RecoveryClock::now());
        if (!number)
            continue;
        const std::string name = pool_display_name(pool);
        if (*number > 1)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO | QX_LOG_USER, "Mounting pool %_s again (try %u).",
                   name.c_str(), *number);
        const qx_result r = mount_pool_if_wanted(nullptr, pool, 0, still_wanted);
        if (qx_succeeded(r)) {
            end_recovery(guid);
            if (!qx_is_code(r, QX_CODE_NO))
                result = qx_success();
            continue;
        }
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to mount pool %p again Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        result = r;
        // kova ended during the try (another crash): the recovery begins again.
        const RecoveryNext next = failed_try(guid, !kova_serves(), RecoveryClock::now());
        if (next.given_up)
            log_given_up(pool);
        else if (next.when_kova_serves)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING | QX_LOG_USER,
                   "Pool %_s will be mounted again once the pool file system (kova) serves.", name.c_str());
        else if (!next.ended)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING | QX_LOG_USER, "Pool %_s will be mounted again in %u s.",
                   name.c_str(), static_cast<unsigned>(next.delay.count()));
    }
    return result;
}

} // namespace

namespace {

// kova's restart (its unit's, or scripts/run's watcher's) takes a second or
// two; one that has not served for this long is not coming back by itself
// (its restarter gave up after crashes in a row, or it was stopped).
constexpr std::chrono::seconds kKovaRestartTime{10};

// Since when kova has not answered, and whether the user was told; one
// outage is told once.
struct KovaOutage {
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> since;
    bool told = false;
};

// Tells the user, once an outage has lasted past a restart, that the pools
// stay dismounted and how to start kova again.
void watch_kova_outage(bool serves, std::chrono::steady_clock::time_point now)
{
    static KovaOutage outage;
    std::lock_guard guard(outage.lock);
    if (serves) {
        outage.since.reset();
        outage.told = false;
        return;
    }
    if (!outage.since)
        outage.since = now;
    if (outage.told || now - *outage.since < kKovaRestartTime)
        return;
    outage.told = true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_USER,
           "The pool file system (kova) stopped and has not started again: no pool can be mounted until it "
           "runs. Start it with scripts/run, or with systemctl start kova where systemd runs Talvek.");
}

} // namespace

qx_result vp_RecoverPoolMounts(bool at_start)
{
    const bool serves = kova_serves();
    watch_kova_outage(serves, std::chrono::steady_clock::now());
    if (!at_start && !any_dead_kova_mount() && !any_recovery())
        return qx_success(QX_CODE_NOT_FOUND);
    // Cleared only once kova is back: the pools are to be mounted again at once.
    if (!serves) {
        give_up_expired(RecoveryClock::now());
        return qx_error(QX_CODE_REMOTE_DOWN);
    }
    for (VP_POOL_HANDLE pool : loaded_pools()) {
        QXGUID guid{};
        if (qx_failed(vpd_GetPoolGUID(pool, &guid)))
            continue;
        PoolMountHold hold(guid);
        if (clear_dead_pool_mount(pool, guid))
            begin_recovery(guid, RecoveryClock::now());
        else if (at_start)
            adopt_mount_point(pool, guid);
    }
    // The store has every live mount point back: callers held during the
    // start are answered now, before the mounts below, as the mount helper
    // is one of them.
    if (at_start)
        vp_rpc_answer_callers();
    return try_recoveries();
}
