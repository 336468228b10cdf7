// Mount, remount and unmount of a pool on FUSE.
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include "cp/qx_cp_records.h"
#include "qx/qx_guid.h"
#include "qx/qx_kthread.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_fuse_wire.h"
#include "vfs2cp_memory_back.h"
#include "vfs2cp_page_drops.h"
#include "vfs2cp_ring_road.h"
#include "vfs2cp_session_io.h"

namespace {

using talvek::vfs2cp::registration;
constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
// Enough workers that a blocked member call (a slow disk, a share) leaves
// others serving; idle ones are kept so a burst does not start threads anew.
constexpr unsigned kWorkers = 32;
constexpr unsigned kIdleWorkers = 8;
// On the ring road /dev/fuse carries INIT, FORGET, INTERRUPT and the
// answers to notifications alone: one idle worker is kept.
constexpr unsigned kIdleWorkersBesideRings = 1;

// A value inside a -o option list: ',' and '\' are escaped.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

int errno_of(qx_result r)
{
    const int e = qx_result_to_errno(r);
    return e != 0 ? e : EIO;
}

std::uint8_t check_extensions(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_result* failure)
{
    struct Known {
        const char* name;
        std::uint8_t flag;
    };
    static constexpr Known kKnown[] = {{QX_CP_EXTENSION_EATTR, QX_CP_EXTENSION_FLAG_EATTR},
                                       {QX_CP_EXTENSION_STREAM, QX_CP_EXTENSION_FLAG_STREAM},
                                       {QX_CP_EXTENSION_SYMLINK, QX_CP_EXTENSION_FLAG_SYMLINK},
                                       {QX_CP_EXTENSION_POSIX, QX_CP_EXTENSION_FLAG_POSIX}};
    std::uint8_t flags = 0;
    *failure = qx_success();
    for (const Known& k : kKnown) {
        qx_result r = qx_cp_volume_check_extension(sink, volume, k.name);
        if (qx_succeeded(r)) {
            flags |= k.flag;
        } else if (!qx_is_code(r, QX_CODE_GENERIC) && !qx_is_code(r, QX_CODE_NOT_IMPLEMENTED)) {
            QX_LOG(kLog, QX_LOG_ERROR,
                   "Failed to check whether %s extension is supported. Result is %_r (%_z)", k.name, &r, &r);
            *failure = r;
            return 0;
        }
    }
    return flags;
}

std::string volume_name_of(const qx_cp_sink* sink, qx_cp_volume_handle volume, const QXGUID& guid)
{
    qx_cp_vol_attr* record = nullptr;
    std::string name;
    qx_result r = qx_cp_get_vol_attr(sink, volume, nullptr, &record);
    if (qx_succeeded(r) && record != nullptr && record->name_size > 1 &&
        record->name_offset + record->name_size <= record->record_size)
        name.assign(reinterpret_cast<const char*>(record) + record->name_offset, record->name_size - 1);
    qx_memory_deallocate(record);
    if (name.size() < 1) {
        static const char kHex[] = "0123456789ABCDEF";
        for (std::uint8_t b : guid.bytes) {
            name += kHex[b >> 4];
            name += kHex[b & 15];
        }
    }
    return name;
}

// The unmount path: runs on the session's thread once its loop has ended.
void finish(qx_vfs2cp_fs_mount* m, bool run_hook)
{
    auto* reg = registration();
    const qx_cp_sink* sink = reg->sink;
    // The ring threads serve requests as the loop's workers did: none of
    // this mount's is served from here on.
    talvek::vfs2cp::leave_ring_road(m);
    talvek::vfs2cp::forget_page_drops(m); // its session goes below
    qx_kcondvar_lock(reg->mounts_lock);
    m->finishing = true; // no kernel call, remount or file lock reaches it any more
    while (m->service_calls != 0)
        qx_kcondvar_wait(reg->mounts_lock);
    qx_kcondvar_unlock(reg->mounts_lock);
    talvek::vfs2cp::drop_locks_of(m);
    talvek::vfs2cp::close_open_files_of(m);
    // FUSE sends no forgets at unmount: every node left goes now.
    if (m->data != nullptr) {
        // The pool's ids wait for its next mount: handles given out stay good.
        qx_vfs2cp_object_ids ids;
        qx_vfs2cp_mount_data_destroy(m->data, false, &ids);
        if (ids.map != nullptr) {
            qx_kcondvar_lock(reg->mounts_lock);
            const qx_result kept =
                qx_guard_allocation([&] { reg->kept_ids.emplace_back(m->pool_guid, ids); });
            qx_kcondvar_unlock(reg->mounts_lock);
            if (qx_failed(kept))
                qx_vfs2cp_object_ids_destroy(&ids);
        }
    }
    m->data = nullptr;
    if (m->volume != nullptr) {
        qx_result r = qx_cp_volume_disconnect(sink, m->volume, nullptr);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to disconnect volume \"%s\". Ignoring... Result is %_r (%_z)",
                   m->volume_name.c_str(), &r, &r);
    }
    if (run_hook && reg->callbacks.unmount != nullptr) {
        qx_result r = reg->callbacks.unmount(&m->pool_guid, m->private_data);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Unmount callback failed. Skipping this error ;] Result is %_r (%_z)",
                   &r, &r);
    }
    if (m->session != nullptr) {
        // A session whose ring requests could not be served keeps its dead
        // mount: the service's recovery finds it and mounts the pool again.
        if (!m->ring.ended_loudly)
            fuse_session_unmount(m->session);
        fuse_session_destroy(m->session);
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "\"%s\" unmounted successfully from volume \"%s\"", reg->fs_name.c_str(),
           m->volume_name.c_str());
    // The mount counts until its unmount path is done, so the module is not
    // stopped under it.
    qx_kcondvar_lock(reg->mounts_lock);
    std::erase(reg->mounts, m);
    const bool last = reg->mounts.empty();
    qx_kcondvar_unlock_wakeup_all(reg->mounts_lock);
    delete m;
    // The C library keeps what a thread freed in its heap, pages and all,
    // until the heap needs it again, and idle kept blocks stay for the next
    // large read or listing: with no pool left nothing will, so their pages
    // go back now.
    if (last)
        talvek::vfs2cp::give_memory_back();
}

void session_thread(void* context)
{
    auto* m = static_cast<qx_vfs2cp_fs_mount*>(context);
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config != nullptr) {
        // A descriptor of its own per worker: the kernel hands each request
        // to the thread that reads it, without one shared queue to contend on.
        fuse_loop_cfg_set_clone_fd(config, 1);
        fuse_loop_cfg_set_max_threads(config, kWorkers);
        fuse_loop_cfg_set_idle_threads(config, m->ring.chosen ? kIdleWorkersBesideRings : kIdleWorkers);
        fuse_session_loop_mt(m->session, config);
        fuse_loop_cfg_destroy(config);
    } else {
        fuse_session_loop(m->session);
    }
    finish(m, true);
}

} // namespace

int qx_vfs2cp_vfs_mount(const qx_vfs2cp_mount_request& request)
{
    auto* reg = registration();
    if (reg == nullptr)
        return ENODEV;
    const std::string point = talvek::vfs2cp::normalised(request.mount_point);
    if (request.mount_point.empty() || request.mount_point[0] != '/' ||
        qx_vfs2cp_check_outside_mounts(point) != 0)
        return EINVAL;
    const qx_cp_sink* sink = reg->sink;
    auto* m = new (std::nothrow) qx_vfs2cp_fs_mount;
    if (m == nullptr)
        return ENOMEM;
    m->pool_guid = request.pool_guid;
    m->mount_point = point;
    m->source = request.source.empty() ? "network" : request.source;
    m->read_only = request.read_only;

    qx_result r = qx_success();
    if (reg->callbacks.mount != nullptr) {
        r = reg->callbacks.mount(&m->pool_guid, m->source.c_str(), request.descriptor, &m->private_data);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "mount callback failed for volume %_g. Result is %_r (%_z)",
                   &m->pool_guid, &r, &r);
            delete m;
            return errno_of(r);
        }
    }
    int error = 0;
    qx_cp_vol_properties* properties = nullptr;
    r = qx_cp_volume_connect(sink, m->pool_guid.bytes, nullptr, reg->machine_guid.bytes, &m->volume,
                             &properties);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_volume_connect() failed for volume  %_g. Result is %_r (%_z)",
               &m->pool_guid, &r, &r);
        m->volume = nullptr;
        error = errno_of(r);
    }
    qx_vfs2cp_mount_options options;
    if (error == 0) {
        options.case_insensitive =
            properties != nullptr && (properties->flags & QX_CP_VOL_CASE_SENSITIVE) == 0;
        options.read_only =
            request.read_only || (properties != nullptr && (properties->flags & QX_CP_VOL_READ_ONLY));
        options.extension_flags = check_extensions(sink, m->volume, &r);
        if (qx_failed(r))
            error = errno_of(r);
    }
    qx_memory_deallocate(properties);
    if (error == 0) {
        qx_vfs2cp_object_ids kept;
        qx_kcondvar_lock(reg->mounts_lock);
        for (auto it = reg->kept_ids.begin(); it != reg->kept_ids.end(); ++it)
            if (qx_guid_equal(&it->first, &m->pool_guid)) {
                kept = it->second;
                reg->kept_ids.erase(it);
                break;
            }
        qx_kcondvar_unlock(reg->mounts_lock);
        r = qx_vfs2cp_mount_data_create(sink, m->volume, options, &kept, &m->data);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "qx_vfs2cp_open_root failed on volume \"%s\". Result is %_r (%_z)",
                   point.c_str(), &r, &r);
            m->data = nullptr;
            error = EIO;
        }
    }
    if (error == 0) {
        m->volume_name = volume_name_of(sink, m->volume, m->pool_guid);
        std::string opts = "fsname=" + escaped(m->source) + ",subtype=" + escaped(reg->fs_name) +
                           ",default_permissions,allow_other,nodev";
        if (options.read_only)
            opts += ",ro";
        std::string program = reg->fs_name;
        std::string dash_o = "-o";
        char* argv[] = {program.data(), dash_o.data(), opts.data(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        // Before the mount: the kernel offers rings in the INIT it sends then.
        m->ring.chosen = talvek::vfs2cp::choose_ring_road();
        m->session =
            fuse_session_new(&args, talvek::vfs2cp::vnode_operations(), sizeof(fuse_lowlevel_ops), m);
        fuse_opt_free_args(&args);
        if (m->session == nullptr) {
            error = EINVAL;
        } else if (fuse_session_mount(m->session, point.c_str()) != 0) {
            QX_LOG(kLog, QX_LOG_ERROR, "fuse_session_mount() failed for \"%s\".", point.c_str());
            fuse_session_destroy(m->session);
            m->session = nullptr;
            error = EIO;
        } else {
            m->connection = talvek::vfs2cp::connection_of(point);
            m->device = fuse_session_fd(m->session);
            // No request is read before the loop starts: INIT goes through the hook.
            const bool hooked = talvek::vfs2cp::hook_session_io(m->session, m->device);
            m->passthrough_allowed = hooked && talvek::vfs2cp::passthrough_wanted();
        }
    }
    if (error == 0) {
        qx_kcondvar_lock(reg->mounts_lock);
        qx_result added = qx_guard_allocation([&] { reg->mounts.push_back(m); });
        qx_kcondvar_unlock(reg->mounts_lock);
        if (qx_failed(added) || qx_failed(qx_kthread_start(session_thread, m))) {
            if (qx_succeeded(added)) {
                qx_kcondvar_lock(reg->mounts_lock);
                std::erase(reg->mounts, m);
                qx_kcondvar_unlock(reg->mounts_lock);
            }
            umount2(point.c_str(), MNT_DETACH);
            error = ENOMEM;
        } else {
            QX_LOG(kLog, QX_LOG_ALWAYS, "\"%s\" mounted successfully on volume \"%s\"", reg->fs_name.c_str(),
                   m->volume_name.c_str());
            return 0;
        }
    }
    // Undo: what was made is unmade, the hook's work included.
    finish(m, true);
    return error;
}

namespace {

// After a remount's change of what the pool shows: every name the kernel took
// before, from a lookup already answered or one still on its way, is looked
// up again at its next use (the kernel's "epoch", from Linux 6.16). Older
// kernels answer EINVAL and keep them until the notices of revalidate_nodes
// or their entry time-out.
void renew_kernel_names(qx_vfs2cp_fs_mount* m)
{
    namespace wire = talvek::vfs2cp::fuse_wire;
    std::uint8_t notice[wire::kOutHeaderSize] = {};
    qx_put_le32(notice, static_cast<std::uint32_t>(sizeof notice));
    qx_put_le32(notice + wire::kOutError, wire::kNotifyIncEpoch);
    if (m->device >= 0 && ::write(m->device, notice, sizeof notice) != static_cast<ssize_t>(sizeof notice))
        QX_LOG(kLog, QX_LOG_DEBUG, "The kernel keeps the names it took before the remount. Result is %d",
               errno);
}

// After a remount: a node whose object is gone is dropped from the kernel's
// caches and closes when released; folders are read afresh, and files
// follow the copy of their name shown now.
void revalidate_nodes(qx_vfs2cp_fs_mount* m)
{
    qx_vfs2cp_mount_data* data = m->data;
    // Node ids are collected first; each is held while it is checked.
    std::vector<std::uint64_t> ids;
    if (qx_failed(qx_vfs2cp_node_ids(data, &ids)))
        return;
    for (std::uint64_t id : ids) {
        tnode* node = qx_vfs2cp_node_hold(data, id);
        if (node == nullptr)
            continue;
        struct stat st;
        int error = qx_vfs2cp_get_vnode_attributes(data, node->object_id, &st, node->lookup_handle,
                                                   qx_vfs2cp_caller{});
        if (error == 0 && !S_ISDIR(st.st_mode) && !talvek::vfs2cp::follow_shown_copy(m, node, st))
            error = ESTALE; // the name shows an object of another kind now
        if (error == ESTALE) {
            // The name first: marking the node deleted releases its id.
            talvek::vfs2cp::NameInFolder place;
            const bool named = place.find(data, node);
            bool write_locked = true;
            qx_vfs2cp_lock_write(node);
            qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
            qx_vfs2cp_unlock(node, write_locked);
            if (named)
                fuse_lowlevel_notify_delete(m->session, place.folder->nodeid, id, place.name,
                                            std::strlen(place.name));
        } else if (error == 0 && S_ISDIR(st.st_mode)) {
            bool write_locked = false;
            qx_vfs2cp_lock_read(node);
            qx_vfs2cp_update_vnode_data(node, &st, nullptr, &write_locked);
            qx_vfs2cp_unlock(node, write_locked);
            fuse_lowlevel_notify_inval_inode(m->session, id, 0, 0);
        }
        qx_vfs2cp_node_release(node);
    }
}

} // namespace

int qx_vfs2cp_vfs_remount(const qx_vfs2cp_mount_request& request)
{
    auto* reg = registration();
    if (reg == nullptr)
        return ENODEV;
    const std::string point = talvek::vfs2cp::normalised(request.mount_point);
    qx_kcondvar_lock(reg->mounts_lock);
    qx_vfs2cp_fs_mount* m = nullptr;
    for (auto* candidate : reg->mounts)
        if (candidate->mount_point == point && !candidate->finishing)
            m = candidate;
    if (m == nullptr || std::memcmp(m->pool_guid.bytes, request.pool_guid.bytes, 16) != 0) {
        qx_kcondvar_unlock(reg->mounts_lock);
        return EINVAL;
    }
    // Remounts come one at a time from the control thread; the record stays
    // while its session serves (the unmount path needs the list lock to go).
    qx_kcondvar_unlock(reg->mounts_lock);
    int error = 0;
    ++m->remounts; // odd: lookups meanwhile may find a name by the rule before
    qx_result r =
        reg->callbacks.remount(&m->pool_guid, &m->private_data, m->source.c_str(), request.descriptor);
    if (qx_failed(r)) {
        QX_LOG(kLog, qx_is_code(r, QX_CODE_BUSY) ? QX_LOG_DEBUG : QX_LOG_ERROR,
               "remount callback failed for volume %_g. Result is %_r (%_z)", &m->pool_guid, &r, &r);
        error = errno_of(r);
    } else {
        QX_LOG(kLog, QX_LOG_ALWAYS, "\"%s\" remounted successfully volume \"%s\"", reg->fs_name.c_str(),
               m->volume_name.c_str());
    }
    renew_kernel_names(m);
    revalidate_nodes(m);
    ++m->remounts;
    return error;
}

void qx_vfs2cp_unmount_all()
{
    auto* reg = registration();
    if (reg == nullptr)
        return;
    qx_kcondvar_lock(reg->mounts_lock);
    std::vector<std::pair<std::string, std::string>> points; // mount point, connection
    for (auto* m : reg->mounts)
        if (!m->finishing)
            points.emplace_back(m->mount_point, m->connection);
    qx_kcondvar_unlock(reg->mounts_lock);
    // Forced: the connection is aborted, so a busy mount is detached and its
    // session ends instead of leaving a mount that answers ENOTCONN. A mount
    // unmounted here already whose session lives on (another mount namespace
    // copied it while it was mounted) is no mount point here any more: its
    // connection is aborted directly, or the wait below would never end.
    for (const auto& [point, connection] : points) {
        if (umount2(point.c_str(), MNT_FORCE | MNT_DETACH) == 0)
            continue;
        const int error = errno;
        if (error == EINVAL && talvek::vfs2cp::abort_connection(connection, point))
            continue;
        QX_LOG(kLog, QX_LOG_ERROR, "umount2() failed for \"%s\". Result is %d", point.c_str(), error);
    }
    qx_kcondvar_lock(reg->mounts_lock);
    while (!reg->mounts.empty())
        qx_kcondvar_wait(reg->mounts_lock);
    qx_kcondvar_unlock(reg->mounts_lock);
}
