// rename of a pool mount. The moved object keeps its object id (so st_ino
// survives), a replaced target's id is released and its node marked
// deleted; the kernel keeps its own dentries from our answer.
// RENAME_EXCHANGE goes to the exchange (vfs2cp_vnodeop_exchange.cpp);
// RENAME_WHITEOUT answers EINVAL.
#include <linux/fs.h>

#include <utility>

#include "cp/object_id_map.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_vnodeops.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
// The sink's rename flag: an existing target is replaced.
constexpr std::uint32_t kSinkReplace = 1;

using talvek::vfs2cp::caller_of;
using talvek::vfs2cp::errno_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;

// True when the folder behind `handle` lists no entry.
int folder_is_empty(qx_vfs2cp_fs_mount* m, qx_cp_handle handle, bool* empty)
{
    qx_cp_handle listing = qx_g_handle_invalid_value;
    qx_result r = qx_cp_open(m->data->sink, m->volume, nullptr, nullptr, QX_CP_OPEN_READ, &listing, handle);
    if (qx_failed(r))
        return errno_of(r);
    std::uint32_t count = 1;
    std::uint64_t size = 0;
    void* buffer = nullptr;
    r = qx_cp_enumerate(m->data->sink, m->volume, nullptr, &count, &size, &buffer, listing);
    qx_memory_deallocate(buffer);
    const qx_result closed = qx_cp_close(m->data->sink, m->volume, nullptr, listing);
    if (qx_failed(closed))
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to close folder listing. Result is %_r (%_z)", &closed, &closed);
    if (qx_failed(r))
        return errno_of(r);
    *empty = count == 0;
    return 0;
}

// A folder replacing a folder: the pool's target must be empty as a whole
// (its copies may lie on members the source is not on, where the member's
// own rename would not see them), and it goes before the rename, from every
// member, so no copy of it stays behind merged with the moved folder. The
// rename holds the target folder's read lock meanwhile.
int clear_folder_target(qx_vfs2cp_fs_mount* m, fuse_req_t req, tnode* target_dir, const char* new_name,
                        qx_cp_handle source_handle)
{
    struct stat source {};
    int error = qx_vfs2cp_get_vnode_attributes(m->data, 0, &source, source_handle, caller_of(req));
    if (error != 0 || !S_ISDIR(source.st_mode))
        return error;
    std::uint64_t id = 0;
    tnode* node = nullptr;
    qx_cp_handle own = qx_g_handle_invalid_value;
    // Under the target folder's read lock, which the rename holds.
    error = talvek::vfs2cp::resolve_child(m, target_dir, new_name, &id, &node, &own,
                                          talvek::vfs2cp::FolderLock::held);
    if (error == ENOENT)
        return 0;
    if (error != 0)
        return error;
    const qx_cp_handle handle = node != nullptr ? node->lookup_handle : own;
    struct stat target {};
    error = qx_vfs2cp_get_vnode_attributes(m->data, id, &target, handle, caller_of(req));
    bool empty = false;
    if (error == 0 && S_ISDIR(target.st_mode)) {
        error = folder_is_empty(m, handle, &empty);
        if (error == 0 && !empty)
            error = ENOTEMPTY;
        if (error == 0) {
            const qx_result r = qx_cp_remove(m->data->sink, m->volume, nullptr, handle);
            if (qx_failed(r))
                error = errno_of(r);
        }
        if (error == 0 && node != nullptr) {
            qx_vfs2cp_lock_write(node);
            qx_vfs2cp_tnode_mark_deleted(node);
            qx_vfs2cp_unlock(node, true);
        }
        if (error == 0) {
            // Released already when a live node was marked deleted.
            const qx_result r = qx_object_id_map_release_id(m->data->id_map, id);
            if (qx_failed(r) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
                QX_LOG(kLog, QX_LOG_WARNING,
                       "qx_object_id_map_release_id failed. Skipping... Result is %_r (%_z)", &r, &r);
        }
    }
    if (node != nullptr) {
        qx_vfs2cp_node_release(node);
    } else {
        const qx_result r = qx_cp_close(m->data->sink, m->volume, nullptr, own);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", new_name, &r,
                   &r);
    }
    return error;
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    if (m->data->options.read_only) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to rename object in read-only filesystem");
        fuse_reply_err(req, EROFS);
        return;
    }
    if (flags == RENAME_EXCHANGE) {
        talvek::vfs2cp::exchange_names(req, parent, name, new_parent, new_name);
        return;
    }
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    tnode* dir = qx_vfs2cp_node_hold(m->data, parent);
    tnode* target_dir = qx_vfs2cp_node_hold(m->data, new_parent);
    if (dir == nullptr || target_dir == nullptr) {
        if (dir != nullptr)
            qx_vfs2cp_node_release(dir);
        if (target_dir != nullptr)
            qx_vfs2cp_node_release(target_dir);
        fuse_reply_err(req, ESTALE);
        return;
    }
    qx_vfs2cp_folder_changing(dir);
    qx_vfs2cp_folder_changing(target_dir);
    std::uint64_t id = 0;
    tnode* source = nullptr;
    qx_cp_handle own = qx_g_handle_invalid_value;
    int error = talvek::vfs2cp::resolve_child(m, dir, name, &id, &source, &own);
    qx_vfs2cp_node_release(dir);
    if (error != 0) {
        qx_vfs2cp_node_release(target_dir);
        fuse_reply_err(req, error);
        return;
    }
    // The target folder, then the source; a folder moved into itself is
    // refused by the member, under one lock.
    const bool same = source == target_dir;
    qx_vfs2cp_lock_read(target_dir);
    error = refusal(target_dir);
    if (source != nullptr && !same) {
        qx_vfs2cp_lock_write(source);
        if (error == 0)
            error = refusal(source);
    }
    qx_result r = qx_success();
    const qx_cp_handle source_handle = source != nullptr ? source->lookup_handle : own;
    if (error == 0 && !(flags & RENAME_NOREPLACE))
        error = clear_folder_target(m, req, target_dir, new_name, source_handle);
    // A file about to be replaced while open keeps answering fstat: its
    // node's lookup handle (which reaches it by name) gives way to an open
    // of the object itself, as on unlink.
    tnode* replaced = nullptr;
    std::uint64_t target_id = 0;
    qx_cp_handle keeper = qx_g_handle_invalid_value;
    if (error == 0 &&
        qx_succeeded(
            qx_object_id_map_get_id_by_name(m->data->id_map, target_dir->object_id, new_name, &target_id)) &&
        target_id != id) {
        replaced = qx_vfs2cp_node_hold_by_object(m->data, target_id, QX_VFS2CP_STREAM_DATA);
        if (replaced != nullptr && !(flags & RENAME_NOREPLACE)) {
            qx_vfs2cp_lock_write(replaced);
            if (replaced->open_count != 0 &&
                qx_failed(qx_cp_open(m->data->sink, m->volume, nullptr, nullptr, QX_CP_OPEN_READ, &keeper,
                                     replaced->lookup_handle)))
                keeper = qx_g_handle_invalid_value;
            qx_vfs2cp_unlock(replaced, true);
        }
    }
    if (error == 0) {
        r = qx_cp_rename(m->data->sink, m->volume, nullptr, new_name,
                         (flags & RENAME_NOREPLACE) ? 0 : kSinkReplace, source_handle,
                         target_dir->lookup_handle);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to rename object \"%s\" to \"%s\". Result is %_r (%_z)", name,
                   new_name, &r, &r);
            error = errno_of(r);
        }
    }
    if (error == 0) {
        if (target_id != 0 && target_id != id) {
            r = qx_object_id_map_release_id(m->data->id_map, target_id);
            if (qx_failed(r))
                QX_LOG(kLog, QX_LOG_ERROR,
                       "qx_object_id_map_release_id failed, bad! The overriden entry should be accessible by "
                       "id. Result is %_r (%_z)",
                       &r, &r);
        }
        if (target_id != id)
            error = talvek::vfs2cp::move_in_map(m, id, target_dir->object_id, new_name);
        if (source != nullptr && !same)
            source->parent_id = target_dir->object_id;
    } else if (error == ESTALE && source != nullptr && !same) {
        bool write_locked = true;
        qx_vfs2cp_tnode_mark_close_pending(source, &write_locked);
    }
    if (source != nullptr && !same)
        qx_vfs2cp_unlock(source, true);
    qx_vfs2cp_unlock(target_dir, false);
    qx_vfs2cp_node_release(target_dir);
    if (source != nullptr) {
        qx_vfs2cp_node_release(source);
    } else {
        r = qx_cp_close(m->data->sink, m->volume, nullptr, own);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", name, &r,
                   &r);
    }
    if (replaced != nullptr && error == 0) {
        // Its name now leads to the moved object: a later lookup makes no use of it.
        qx_vfs2cp_lock_write(replaced);
        if (!qx_cp_handle_is_null(keeper)) {
            std::swap(keeper, replaced->lookup_handle);
            replaced->flags |= QX_VFS2CP_TNODE_HANDLE_OPEN;
        }
        qx_vfs2cp_tnode_mark_deleted(replaced);
        qx_vfs2cp_unlock(replaced, true);
    }
    if (!qx_cp_handle_is_null(keeper)) {
        r = qx_cp_close(m->data->sink, m->volume, nullptr, keeper);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", new_name, &r,
                   &r);
    }
    if (replaced != nullptr)
        qx_vfs2cp_node_release(replaced);
    fuse_reply_err(req, error);
}

} // namespace

namespace talvek::vfs2cp {

int move_in_map(qx_vfs2cp_fs_mount* m, std::uint64_t id, std::uint64_t parent_id, const char* name)
{
    const qx_result r = qx_object_id_map_rename(m->data->id_map, id, parent_id, name);
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
        QX_LOG(kLog, QX_LOG_WARNING, "object with id:%ll_u is missing in id cache. Result is %_r (%_z)", id,
               &r, &r);
    } else if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR,
               "WARNING!!! qx_object_id_map_rename failed. Object id map is not synced. Result is %_r (%_z)",
               &r, &r);
        return EIO;
    }
    return 0;
}

void add_rename_operations(fuse_lowlevel_ops* ops)
{
    ops->rename = op_rename;
}

} // namespace talvek::vfs2cp
