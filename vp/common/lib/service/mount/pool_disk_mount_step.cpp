// The first mount step: the pool's placeholder disk in kovabd, its mount
// point under <root>/Volumes, and mount(8) of the disk within a time limit.
// mount(8) runs mount.kova, whose service call is the second step; it runs
// under this step's hold of the pool's mount lock.
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "platform/paths.h"
#include "pool_mount_steps_internal.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "tools/pool_disk_mount.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volume_notify.h"

namespace {

using talvek::service::PoolDiskMountRequest;

// Mounts a pool by way of its placeholder disk: finds or creates the disk, makes the mount folder,
// then runs the mount program on the two within a time limit. vp_DoMountPool reads the facts,
// takes the pool's mount hold and reads the member stats before do_mount_pool_held does the work.
// The hold admits the second step just before the program starts and closes it right after, and
// only then is the outcome judged by the store's mount point. A failed mount is undone, then
// folder and disk are removed. The program, its limit and an optional replacement runner are
// process-wide atomics.
std::atomic<std::int64_t> g_limit_ms{90'000};
// Only the pointer is kept, so a path set here must stay valid as long as mounts may run.
std::atomic<const char*> g_mount_program{"/usr/bin/mount"};

qx_result run_mount_program(const PoolDiskMountRequest& request, std::string* note)
{
    talvek::tools::PoolDiskMount mount;
    mount.mount_program = g_mount_program.load();
    mount.bsd_name = request.bsd_name;
    mount.mount_point = request.mount_point;
    mount.force = request.force;
    mount.limit = std::chrono::milliseconds(g_limit_ms.load());
    return talvek::tools::run_pool_disk_mount(mount, note);
}

// Null stands for the real mount program; a runner set here takes its place entirely, so program
// path and limit then have no effect unless the runner uses them.
std::atomic<talvek::service::PoolDiskMountRunner> g_runner{nullptr};

qx_result run_disk_mount(const PoolDiskMountRequest& request, std::string* note)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread sets a new
    // one in between.
    const auto runner = g_runner.load();
    return runner != nullptr ? runner(request, note) : run_mount_program(request, note);
}

// The disk exists with the pool's size afterwards; `created` tells whether
// this call made it.
qx_result prepare_disk(VP_POOL_HANDLE pool, const talvek::service::PoolFacts& facts, std::uint64_t total,
                       std::string* bsd_name, bool* created)
{
    void* const handle = static_cast<void*>(pool);
    const QXGUID& guid = facts.guid;
    qx_result r = talvek::service::pool_disk_bsd_name(guid, bsd_name);
    // Only "not found" leads to a new disk. Any other lookup error goes back to the caller, as the
    // disk may well exist.
    if (qx_is_code(r, QX_CODE_VOLUME_NOT_FOUND)) {
        r = facts.name_read;
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to get pool name for pool %p Result is %_r (%_z)", handle, &r, &r);
            return r;
        }
        r = qx_lpc_vp_bd_create_disk(&guid, facts.name.c_str(), total);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to create disk for pool %p Result is %_r (%_z)",
                   handle, &r, &r);
            return r;
        }
        *created = true;
        // The first lookup found no disk and so gave no name; the new disk has to be looked up
        // again. `created` is already set, so if this fails the caller knows to destroy the disk.
        r = talvek::service::pool_disk_bsd_name(guid, bsd_name);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to get bsd name for disk for pool %s Result is %_r (%_z)", facts.name.c_str(), &r,
                   &r);
        return r;
    }
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to get bsd name for disk for pool %p Result is %_r (%_z)", handle, &r, &r);
        return r;
    }
    // A disk from before may have another size, so it is set to the pool's present total.
    r = qx_lpc_vp_bd_set_disksize(&guid, total);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to set disk size for pool %p Result is %_r (%_z)",
               handle, &r, &r);
    return r;
}

// Failure is only logged: it runs while cleaning up, and the caller goes on to return the error
// that led there.
void destroy_disk(VP_POOL_HANDLE pool, const QXGUID& guid)
{
    const qx_result r = qx_lpc_vp_bd_destroy_disk(&guid);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to destroy disk for pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
}

} // namespace

namespace talvek::service {

void set_pool_disk_mount_runner(PoolDiskMountRunner runner)
{
    g_runner = runner;
}
void set_pool_disk_mount_limit(std::chrono::milliseconds limit)
{
    g_limit_ms = limit.count();
}
// Null restores the default program.
void set_pool_disk_mount_program(const char* path)
{
    g_mount_program = path != nullptr ? path : "/usr/bin/mount";
}

// The first step with the pool's mount lock held by the caller.
qx_result do_mount_pool_held(void* context, VP_POOL_HANDLE pool, std::uint32_t flags, PoolMountHold& hold,
                             const PoolFacts& facts)
{
    const QXGUID& guid = facts.guid;
    void* const handle = static_cast<void*>(pool);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "pool handle is %p", handle);
    // A mount left dead by a kova that ended is cleared, not a failure.
    clear_dead_pool_mount(pool, guid);
    std::uint64_t total = 0;
    // Works from the member stats in `facts`, so they must have been read before this step is
    // called.
    qx_result r = pool_total_of(facts, &total);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get pool stats for pool %p Result is %_r (%_z)",
               handle, &r, &r);
        return r;
    }
    std::string bsd_name;
    bool created = false;
    r = prepare_disk(pool, facts, total, &bsd_name, &created);
    if (qx_failed(r)) {
        // If an existing disk couldn't be resized it is left alone; only a disk made by this call
        // is taken away.
        if (created)
            destroy_disk(pool, guid);
        return r;
    }
    std::string mount_point;
    r = tools::make_pool_mount_point(path_of(PathKind::Volumes), facts.display_name(), &mount_point);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to make a mount point for pool %p Result is %_r (%_z)", handle, &r, &r);
        destroy_disk(pool, guid);
        return r;
    }

    // Has to come before the program starts: the second step arrives while mount(8) is still
    // running, and it must find its device, mount point and facts admitted.
    hold.admit_second_step("/dev/" + bsd_name, mount_point, facts);
    std::string note;
    {
        // The disk's mount is ours, not news from outside.
        IgnoredVolume quiet(bsd_name);
        // Only the force bit of the flags reaches the runner.
        r = run_disk_mount(PoolDiskMountRequest{bsd_name, mount_point, (flags & VP_MOUNT_FORCE) != 0}, &note);
        // A second step still running (mount(8) was killed) ends before we look.
        hold.close_second_step();
    }

    // The program's success is not taken as enough; the store is asked for the mount point as
    // well. If that read fails, the mount is undone like a failed one, but a null answer is only
    // logged and still counts as mounted.
    if (qx_succeeded(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Successfully mounted pool '%p'", handle);
        qx_char* recorded = nullptr;
        r = vpd_GetPoolMountPoint(pool, &recorded);
        qx_memory_ptr<qx_char> owned(recorded);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Failed to get mount point of pool %p after successfull mount. Result is %_r (%_z)",
                   handle, &r, &r);
            undo_pool_mount(pool, mount_point);
        } else {
            if (recorded == nullptr)
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "vpd_GetPoolMountPoint() returned NULL for mount point of already mounted pool (%p)",
                       handle);
            // Indexing has no counterpart here: the search-index steps succeed as they are.
            return qx_success();
        }
    } else {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to mount pool (%p) (DADiskMount() failed) Result is %_r (%_z)", handle, &r, &r);
        if (!note.empty())
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "%s", note.c_str());
        // A second step that mounted before mount(8) failed or ran out of time is undone.
        qx_char* recorded = nullptr;
        // Undone at the point the store recorded, and only if there is one: with none recorded,
        // the second step left no mount to take back.
        if (qx_succeeded(vpd_GetPoolMountPoint(pool, &recorded)) && recorded != nullptr) {
            qx_memory_ptr<qx_char> owned(recorded);
            undo_pool_mount(pool, recorded);
        }
    }
    // Reached on failure only, by both branches. The order matters: the mount is undone first,
    // since a folder still mounted on can't be removed, and the disk goes last, when nothing uses
    // it as a source.
    remove_mount_folder(mount_point);
    destroy_disk(pool, guid);
    return r;
}

} // namespace talvek::service

qx_result vp_DoMountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    talvek::service::PoolFacts facts;
    qx_result r = talvek::service::read_pool_facts(pool, true, &facts);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get pool guid for pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    // The hold is keyed by the pool's GUID, so the facts must be read before it. The stats are
    // read once it is taken, and it lasts until the function returns, covering the whole mount and
    // its cleanup.
    talvek::service::PoolMountHold hold(facts.guid);
    talvek::service::read_member_stats(context, &facts.members, true);
    return talvek::service::do_mount_pool_held(context, pool, flags, hold, facts);
}
