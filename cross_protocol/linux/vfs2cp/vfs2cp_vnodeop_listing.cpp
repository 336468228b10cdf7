// opendir, readdir and releasedir of a pool mount. A listing is a folder
// hint in fi->fh; offsets are sequence numbers ("." is 0, ".." 1, the
// pool's entries from 2 on), so telldir and seekdir work and an offset
// served already comes from the entries the hint keeps.
#include <sys/stat.h>

#include <vector>

#include "cp/object_id_map.h"
#include "qx/qx_log.h"
#include "vfs2cp/qx_vfs2cp_folder_hint.h"
#include "vfs2cp_vnodeops.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
constexpr std::uint64_t kFirstEntryOffset = 2;

using talvek::vfs2cp::errno_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;

qx_vfs2cp_folder_hint* hint_of(const fuse_file_info* fi)
{
    return reinterpret_cast<qx_vfs2cp_folder_hint*>(fi->fh);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    qx_cp_handle handle = qx_g_handle_invalid_value;
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    int error = refusal(node);
    // The kernel caches what it lists, filling its copy inside the lister's
    // getdents64, which pays off only when the folder is listed again
    // unchanged. So no copy for a folder changed through the mount since its
    // last listing read from the pool (it is changing: the copy would most
    // likely be dropped before it is read), nor for a large one. A listing
    // read from the pool shortly before is kept, so a folder changed only
    // underneath, on a member, is seen late by at most the attribute
    // time-out; an old copy is dropped.
    fi->cache_readdir =
        node->listed_entries <= QX_VFS2CP_KERNEL_COPY_MOST_ENTRIES &&
        (!node->listed || node->changes.load(std::memory_order_relaxed) == node->listed_changes);
    fi->keep_cache = fi->cache_readdir && node->listed &&
                     std::chrono::steady_clock::now() - node->listed_at <
                         std::chrono::duration<double>(m->data->options.attr_timeout);
    if (error == 0) {
        const qx_result r = qx_cp_open(m->data->sink, m->volume, nullptr, nullptr, QX_CP_OPEN_READ, &handle,
                                       node->lookup_handle);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR,
                   "Failed to open handle for readdir on directory %llu. Result is %_r (%_z)",
                   static_cast<unsigned long long>(node->object_id), &r, &r);
            error = errno_of(r);
            if (error == ESTALE)
                qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
        }
    }
    qx_vfs2cp_unlock(node, write_locked);
    qx_vfs2cp_folder_hint* hint = nullptr;
    if (error == 0) {
        error = qx_vfs2cp_add_folder_hint(node, handle, &hint);
        if (error != 0) {
            QX_LOG(kLog, QX_LOG_ERROR, "Error while trying to add a folder hint to node %p Result is %d",
                   static_cast<void*>(node), error);
            const qx_result r = qx_cp_close(m->data->sink, m->volume, nullptr, handle);
            if (qx_failed(r))
                QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object with id %llu Result is %_r (%_z)",
                       static_cast<unsigned long long>(node->object_id), &r, &r);
        }
    }
    qx_vfs2cp_node_release(node);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    auto* reg = talvek::vfs2cp::registration();
    qx_kcondvar_lock(reg->mounts_lock);
    const qx_result tracked = qx_guard_allocation([&] { m->open_folders.insert(hint); });
    qx_kcondvar_unlock(reg->mounts_lock);
    fi->fh = reinterpret_cast<std::uint64_t>(hint);
    if (qx_failed(tracked)) {
        talvek::vfs2cp::close_open_folder(m, fi);
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (fuse_reply_open(req, fi) != 0)
        talvek::vfs2cp::close_open_folder(m, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    qx_vfs2cp_folder_hint* hint = hint_of(fi);
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr || hint == nullptr || offset < 0) {
        if (node != nullptr)
            qx_vfs2cp_node_release(node);
        fuse_reply_err(req, node == nullptr ? ESTALE : EINVAL);
        return;
    }
    qx_vfs2cp_lock_read(node);
    int error = refusal(node);
    const std::uint64_t parent_id = node->parent_id;
    qx_vfs2cp_unlock(node, false);
    std::vector<char> buffer;
    if (error == 0 && qx_failed(qx_guard_allocation([&] { buffer.resize(size); })))
        error = ENOMEM;
    std::size_t used = 0;
    auto at = static_cast<std::uint64_t>(offset);
    // "." and ".." (the root's ".." is its own recorded parent).
    const struct {
        const char* name;
        std::uint64_t ino;
    } dots[2] = {{".", node->object_id}, {"..", parent_id}};
    for (; error == 0 && at < kFirstEntryOffset; ++at) {
        std::size_t written = 0;
        error = qx_vfs2cp_fill_dirent(buffer.data() + used, size - used, dots[at].name, dots[at].ino, S_IFDIR,
                                      at + 1, &written);
        if (error == ENOSPC) {
            error = used != 0 ? 0 : EINVAL;
            break;
        }
        used += written;
    }
    if (error == 0 && at >= kFirstEntryOffset) {
        std::size_t filled = 0;
        error = qx_vfs2cp_folder_hint_fill(hint, at, kFirstEntryOffset, buffer.data() + used, size - used,
                                           &filled);
        if (error == EINVAL && used != 0) // the dots went out; the next entry comes next time
            error = 0;
        used += filled;
        if (error != 0 && used != 0)
            error = 0;
    }
    if (error == ESTALE) {
        bool write_locked = true;
        qx_vfs2cp_lock_write(node);
        qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
        qx_vfs2cp_unlock(node, true);
    } else if (error == 0 && used == 0) {
        // The end of the listing: the kernel's copy, where it keeps one, is
        // whole now.
        const std::uint64_t entries = qx_vfs2cp_folder_hint_entries(hint);
        qx_vfs2cp_lock_write(node);
        node->listed = true;
        node->listed_at = std::chrono::steady_clock::now();
        node->listed_entries = entries;
        node->listed_changes = qx_vfs2cp_folder_hint_changes(hint);
        qx_vfs2cp_unlock(node, true);
    }
    qx_vfs2cp_node_release(node);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, buffer.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    talvek::vfs2cp::close_open_folder(mount_of(req), fi);
    fuse_reply_err(req, 0);
}

} // namespace

namespace talvek::vfs2cp {

void close_open_folder(qx_vfs2cp_fs_mount* m, fuse_file_info* fi)
{
    qx_vfs2cp_folder_hint* hint = hint_of(fi);
    if (hint == nullptr)
        return;
    auto* reg = registration();
    qx_kcondvar_lock(reg->mounts_lock);
    m->open_folders.erase(hint);
    qx_kcondvar_unlock(reg->mounts_lock);
    fi->fh = 0;
    qx_vfs2cp_remove_folder_hint(hint);
}

void add_listing_operations(fuse_lowlevel_ops* ops)
{
    ops->opendir = op_opendir;
    ops->readdir = op_readdir;
    ops->releasedir = op_releasedir;
}

} // namespace talvek::vfs2cp
