// Lookup, open, flush, fsync, release and setattr of a pool mount (reads
// and writes: vfs2cp_vnodeop_data.cpp). Every open has a sink handle of its own, opened with the access and
// the flags the caller asked (O_TRUNC, O_APPEND and O_SYNC reach the member),
// kept in fi->fh with a hold on the node.
#include <cassert>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_open_file.h"
#include "vfs2cp_session_io.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
// The kernel hands an open's truncation to the open itself (atomic O_TRUNC):
// the member's open must do it.
constexpr std::uint32_t kOpenFlagsToMember = O_TRUNC | O_APPEND | O_SYNC | O_DSYNC | O_DIRECT | O_NOATIME;

using talvek::vfs2cp::caller_of;
using talvek::vfs2cp::errno_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;

using talvek::vfs2cp::node_failure;
using talvek::vfs2cp::open_of;
using talvek::vfs2cp::OpenFile;
using talvek::vfs2cp::sink;

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    if (talvek::vfs2cp::is_handle_lookup(name)) {
        talvek::vfs2cp::lookup_handle(req, parent, name);
        return;
    }
    // No member can hold a longer name (statfs answers f_namemax 255), and
    // the kernel looks a name up before it makes, removes or renames it.
    if (std::strlen(name) > NAME_MAX) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    tnode* dir = qx_vfs2cp_node_hold(m->data, parent);
    if (dir == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    fuse_entry_param entry{};
    tnode* node = nullptr;
    const talvek::vfs2cp::RemountWatch remount(m);
    const int error = talvek::vfs2cp::lookup_name(m, dir, name, caller_of(req), &entry, &node);
    qx_vfs2cp_node_release(dir);
    if (error == 0 && remount.crossed())
        entry.entry_timeout = entry.attr_timeout = 0; // the next use looks the name up again
    if (error == ENOENT) {
        fuse_entry_param negative{};
        negative.ino = 0;
        negative.entry_timeout = m->data->options.negative_timeout;
        fuse_reply_entry(req, &negative);
        return;
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    if (fuse_reply_entry(req, &entry) != 0)
        qx_vfs2cp_forget(node, 1); // the kernel never got it (an interrupted request)
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    const int error = talvek::vfs2cp::open_node(m, node, fi, caller_of(req));
    qx_vfs2cp_node_release(node);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    talvek::vfs2cp::PassthroughReply mark(open_of(fi)->backing_id);
    if (fuse_reply_open(req, fi) != 0)
        talvek::vfs2cp::close_open_file(m, fi);
}

int posix_sync(qx_vfs2cp_fs_mount* m, qx_cp_handle handle, std::uint32_t how)
{
    qx_cp_posix_sink* posix = m->data->posix;
    if (posix == nullptr)
        return 0; // nothing of ours holds data: the sink wrote through
    qx_result r = posix->sync(posix->context, m->volume, nullptr, handle, how);
    return qx_failed(r) ? errno_of(r) : 0;
}

// A write that failed after some pieces, with no write after it to answer
// its error: close(2) (where the kernel flushes) or fsync tells it.
int pending_write_error(fuse_file_info* fi)
{
    return open_of(fi)->pending_error.exchange(0);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    // The member's close error reaches close(2). Opens whose close reports
    // nothing are never flushed (fi->noflush at open).
    int error = pending_write_error(fi);
    if (error == 0)
        error = posix_sync(mount_of(req), open_of(fi)->handle, QX_CP_POSIX_FLUSH);
    fuse_reply_err(req, error);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi)
{
    int error = pending_write_error(fi);
    if (error == 0)
        error = posix_sync(mount_of(req), open_of(fi)->handle,
                           datasync ? QX_CP_POSIX_SYNC_DATA : QX_CP_POSIX_SYNC_FILE);
    fuse_reply_err(req, error);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    const int error =
        posix_sync(m, node->lookup_handle, datasync ? QX_CP_POSIX_SYNC_DATA : QX_CP_POSIX_SYNC_FILE);
    qx_vfs2cp_node_release(node);
    fuse_reply_err(req, error);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    talvek::vfs2cp::close_open_file(mount_of(req), fi);
    fuse_reply_err(req, 0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    if (m->data->options.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    // Under the lock: a remount may give the node a fresh lookup handle.
    const qx_cp_handle handle = fi != nullptr && fi->fh != 0 ? open_of(fi)->handle : node->lookup_handle;
    int error = refusal(node);
    struct stat st {};
    if (error == 0)
        error = qx_vfs2cp_get_vnode_attributes(m->data, node->object_id, &st, handle, caller_of(req));
    if (error == 0 && (to_set & FUSE_SET_ATTR_SIZE) && S_ISDIR(st.st_mode))
        error = EISDIR;
    if (error == 0)
        error = qx_vfs2cp_set_vnode_attributes(m->data, attr, to_set, handle);
    if (error == 0)
        error = qx_vfs2cp_get_vnode_attributes(m->data, node->object_id, &st, handle, caller_of(req));
    if (error == ESTALE)
        qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
    else if (error == 0)
        qx_vfs2cp_update_vnode_data(node, &st, nullptr, &write_locked);
    qx_vfs2cp_unlock(node, write_locked);
    qx_vfs2cp_node_release(node);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_attr(req, &st, m->data->options.attr_timeout);
}

} // namespace

namespace talvek::vfs2cp {

int lookup_name(qx_vfs2cp_fs_mount* m, tnode* dir, const char* name, const qx_vfs2cp_caller& caller,
                fuse_entry_param* entry, tnode** node)
{
    qx_cp_handle handle = qx_g_handle_invalid_value;
    // The node's attributes from the lookup's own read of the object.
    qx_cp_posix_seen seen;
    const int error = open_lookup_only(m, dir, name, &handle, m->data->posix != nullptr ? &seen : nullptr);
    if (error != 0)
        return error;
    struct stat known {};
    if (seen.filled)
        qx_vfs2cp_vnode_attributes_of_record(m->data, 0, seen.record, &known);
    const int made = qx_vfs2cp_get_vnode(m->data, dir, 0, QX_VFS2CP_STREAM_DATA, name, false, handle, caller,
                                         entry, node, seen.filled ? &known : nullptr);
    if (made != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to create vnode on lookup for \"%s\". Result is %d", name, made);
        const qx_result r = qx_cp_close(sink(), m->volume, nullptr, handle);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", name, &r,
                   &r);
    }
    return made;
}

int open_lookup_only(qx_vfs2cp_fs_mount* m, tnode* dir, const char* name, qx_cp_handle* handle,
                     qx_cp_posix_seen* seen, FolderLock lock)
{
    *handle = qx_g_handle_invalid_value;
    qx_cp_context call = nullptr;
    // Always lookup-only: a name is referenced, not opened, until an open asks.
    qx_result r = qx_cp_context_create(&call);
    if (qx_succeeded(r))
        r = qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    if (qx_succeeded(r) && seen != nullptr)
        r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN, seen, sizeof *seen, 0);
    if (lock == FolderLock::take)
        qx_vfs2cp_lock_read(dir);
    int error = refusal(dir);
    if (error == 0 && qx_failed(r))
        error = errno_of(r);
    if (error == 0) {
        r = qx_cp_open(sink(), m->volume, call, name, QX_CP_OPEN_READ, handle, dir->lookup_handle);
        if (qx_failed(r)) {
            if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
                error = ENOENT;
            } else if (qx_is_code(r, QX_CODE_STALE)) {
                error = ENOTDIR; // the folder itself is gone
            } else {
                QX_LOG(kLog, QX_LOG_ERROR, "Failed to open object with name \"%s\". Result is %_r (%_z)",
                       name, &r, &r);
                error = errno_of(r);
            }
        }
    }
    if (lock == FolderLock::take)
        qx_vfs2cp_unlock(dir, false);
    qx_cp_context_destroy(call);
    return error;
}

std::uint32_t sink_access_of(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_WRONLY:
        return QX_CP_OPEN_WRITE;
    case O_RDWR:
        return QX_CP_OPEN_READ_WRITE;
    default:
        return QX_CP_OPEN_READ;
    }
}

std::uint32_t member_open_flags(int flags)
{
    return static_cast<std::uint32_t>(flags) & kOpenFlagsToMember;
}

int second_lookup_handle(qx_vfs2cp_fs_mount* m, qx_cp_handle of, qx_cp_handle* handle)
{
    *handle = qx_g_handle_invalid_value;
    qx_cp_context call = nullptr;
    qx_result r = qx_cp_context_create(&call);
    if (qx_succeeded(r))
        r = qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    if (qx_succeeded(r))
        r = qx_cp_open(sink(), m->volume, call, nullptr, QX_CP_OPEN_READ, handle, of);
    qx_cp_context_destroy(call);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to open a second handle. Result is %_r (%_z)", &r, &r);
        return errno_of(r);
    }
    return 0;
}

namespace {

// The cookie holds the session's device on the way in, the id (or a
// negative errno) on the way out.
int give_backing(void* cookie, int fd)
{
    auto* id = static_cast<std::int32_t*>(cookie);
    *id = open_backing(*id, fd);
    return 0;
}

int no_room_left(void*, int fd)
{
    struct statvfs st {};
    return ::fstatvfs(fd, &st) == 0 && st.f_bavail == 0 ? ENOSPC : 0;
}

// A passthrough write's ENOSPC goes to the writer without kova: a writable
// open that leaves its member without room records it full at its release
// (the pool's answer to an ENOSPC of its own), so new files go elsewhere.
void record_full_member(qx_vfs2cp_fs_mount* m, qx_cp_handle handle)
{
    qx_cp_posix_sink* posix = m->data->posix;
    if (posix != nullptr)
        posix->with_file(posix->context, m->volume, nullptr, handle, no_room_left, nullptr);
}

} // namespace

std::int32_t backing_for(qx_vfs2cp_fs_mount* m, qx_cp_handle handle, std::uint32_t mode)
{
    qx_cp_posix_sink* posix = m->data->posix;
    // A set-ID file keeps the road through kova, where a write clears the bits.
    if (!m->passthrough.load() || posix == nullptr || !S_ISREG(mode) || has_set_id_bits(mode))
        return -1;
    std::int32_t id = m->device;
    const qx_result r = posix->with_file(posix->context, m->volume, nullptr, handle, give_backing, &id);
    if (qx_failed(r))
        return -1; // no descriptor behind the handle
    if (id < 0)
        QX_LOG(kLog, QX_LOG_DEBUG, "The kernel gave no backing id (%d): the file goes through kova.", -id);
    return id < 0 ? -1 : id;
}

int open_node(qx_vfs2cp_fs_mount* m, tnode* node, fuse_file_info* fi, const qx_vfs2cp_caller& caller,
              const struct stat* known, qx_cp_handle opened)
{
    auto* file = new (std::nothrow) OpenFile;
    if (file == nullptr) {
        if (!qx_cp_handle_is_null(opened))
            qx_cp_close(sink(), m->volume, nullptr, opened);
        return ENOMEM;
    }
    qx_vfs2cp_node_hold_again(node);
    file->node = node;
    file->handle = opened;
    file->append = (fi->flags & O_APPEND) != 0;
    file->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    bool write_locked = true;
    qx_vfs2cp_lock_write(node);
    int error = refusal(node);
    struct stat st {};
    // A file's open reads its attributes on the way (key 305): they are
    // taken from there, not read again.
    qx_cp_posix_seen seen;
    if (error == 0 && qx_cp_handle_is_null(file->handle)) {
        qx_cp_context call = nullptr;
        const std::uint32_t member_flags = member_open_flags(fi->flags);
        std::uint8_t value[4];
        qx_put_le32(value, member_flags);
        qx_result r = qx_cp_context_create(&call);
        if (qx_succeeded(r))
            r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_OPEN_FLAGS, value, sizeof value,
                                  1);
        if (qx_succeeded(r) && known == nullptr && m->data->posix != nullptr && S_ISREG(node->type))
            r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN, &seen, sizeof seen, 0);
        if (qx_succeeded(r))
            r = qx_cp_open(sink(), m->volume, call, nullptr, sink_access_of(fi->flags), &file->handle,
                           node->lookup_handle);
        qx_cp_context_destroy(call);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to open object at vnop_open() Result is %_r (%_z)", &r, &r);
            error = node_failure(node, r, &write_locked);
        }
    }
    if (error == 0 && known != nullptr)
        st = *known; // read in this request already (a create)
    else if (error == 0 && seen.filled)
        qx_vfs2cp_vnode_attributes_of_record(m->data, node->object_id, seen.record, &st);
    else if (error == 0)
        error = qx_vfs2cp_get_vnode_attributes(m->data, node->object_id, &st, file->handle, caller);
    // The kernel leaves a truncating open's clearing of set-ID bits to the
    // open (atomic O_TRUNC), and the member's open runs as root.
    if (error == 0 && (fi->flags & O_TRUNC) != 0 && caller.uid != 0)
        error = drop_set_id_bits(m, file, &st, &write_locked);
    if (error == ESTALE)
        qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
    if (error == 0) {
        assert((node->flags & QX_VFS2CP_TNODE_LOCKED) == 0); // N7: a locked node is refused an open
        // The first open picks the node's road; the kernel wants every open
        // of a passthrough node passthrough with the same backing.
        if (node->open_count == 0)
            node->backing_id = backing_for(m, file->handle, st.st_mode);
        file->backing_id = node->backing_id;
        ++node->open_count;
        // Unchanged since the last open: the kernel's cached pages still hold.
        // A truncating open changed the file (its new times are not known
        // here, so the next open keeps nothing either).
        const bool truncated = (fi->flags & O_TRUNC) != 0;
        if (truncated)
            st.st_size = 0;
        fi->keep_cache =
            !truncated && node->opened_before && node->open_size == static_cast<std::uint64_t>(st.st_size) &&
            node->open_mtime.tv_sec == st.st_mtim.tv_sec && node->open_mtime.tv_nsec == st.st_mtim.tv_nsec;
        // Passthrough writes bypass the kernel's pages of the pool file: a
        // later open through kova keeps none of them.
        node->opened_before = !truncated && file->backing_id < 0;
        node->open_size = static_cast<std::uint64_t>(st.st_size);
        node->open_mtime = st.st_mtim;
        node->data_size = static_cast<std::uint64_t>(st.st_size);
    }
    qx_vfs2cp_unlock(node, write_locked);
    if (error != 0) {
        if (!qx_cp_handle_is_null(file->handle))
            qx_cp_close(sink(), m->volume, nullptr, file->handle);
        delete file;
        qx_vfs2cp_node_release(node);
        return error;
    }
    fi->noflush = close_reports_nothing(m, file->handle, fi->flags);
    fi->direct_io = file->direct = file->backing_id < 0 && writes_past_page_cache(fi->flags, st.st_mode);
    if (file->backing_id >= 0)
        fi->keep_cache = 0; // the kernel refuses a passthrough open with any open flag but its own
    fi->fh = reinterpret_cast<std::uint64_t>(file);
    auto* reg = registration();
    qx_kcondvar_lock(reg->mounts_lock);
    const qx_result tracked = qx_guard_allocation([&] { m->open_files.insert(file); });
    qx_kcondvar_unlock(reg->mounts_lock);
    if (qx_failed(tracked)) {
        close_open_file(m, fi);
        return ENOMEM;
    }
    return 0;
}

void close_open_file(qx_vfs2cp_fs_mount* m, fuse_file_info* fi)
{
    OpenFile* file = open_of(fi);
    if (file == nullptr)
        return;
    auto* reg = registration();
    qx_kcondvar_lock(reg->mounts_lock);
    m->open_files.erase(file);
    qx_kcondvar_unlock(reg->mounts_lock);
    tnode* node = file->node;
    if (file->backing_id >= 0 && file->writable)
        record_full_member(m, file->handle);
    qx_result r = qx_cp_close(sink(), m->volume, nullptr, file->handle);
    if (qx_failed(r))
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to close() object at vop_close() Result is %_r (%_z)", &r, &r);
    qx_vfs2cp_lock_write(node);
    assert(node->open_count != 0); // N5: each close ends an open that counted
    if (node->open_count != 0)
        --node->open_count;
    // Under the node lock: an open racing this release either counts
    // before it (and keeps the id) or picks the road anew after it.
    if (node->open_count == 0 && node->backing_id >= 0) {
        close_backing(m->device, node->backing_id);
        node->backing_id = -1;
    }
    if (node->open_count == 0 && (node->flags & QX_VFS2CP_TNODE_CLOSE_PENDING))
        qx_vfs2cp_tnode_mark_deleted(node);
    qx_vfs2cp_unlock(node, true);
    delete file;
    fi->fh = 0;
    qx_vfs2cp_node_release(node);
}

void close_open_files_of(qx_vfs2cp_fs_mount* m)
{
    auto* reg = registration();
    qx_kcondvar_lock(reg->mounts_lock);
    std::vector<void*> left(m->open_files.begin(), m->open_files.end());
    std::vector<void*> folders(m->open_folders.begin(), m->open_folders.end());
    qx_kcondvar_unlock(reg->mounts_lock);
    for (void* file : left) {
        fuse_file_info fi{};
        fi.fh = reinterpret_cast<std::uint64_t>(file);
        close_open_file(m, &fi);
    }
    for (void* hint : folders) {
        fuse_file_info fi{};
        fi.fh = reinterpret_cast<std::uint64_t>(hint);
        close_open_folder(m, &fi);
    }
}

qx_cp_handle open_handle_of(const fuse_file_info* fi)
{
    return fi != nullptr && fi->fh != 0 ? open_of(fi)->handle : qx_g_handle_invalid_value;
}

void add_file_operations(fuse_lowlevel_ops* ops)
{
    ops->lookup = op_lookup;
    ops->open = op_open;
    ops->flush = op_flush;
    ops->fsync = op_fsync;
    ops->fsyncdir = op_fsyncdir;
    ops->release = op_release;
    ops->setattr = op_setattr;
}

} // namespace talvek::vfs2cp
