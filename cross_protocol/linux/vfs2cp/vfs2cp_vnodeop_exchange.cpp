// RENAME_EXCHANGE on a pool mount: the pool swaps the two names in one step
// on the member that holds both (renameat2 there), or answers EXDEV with
// nothing changed; never a half exchange built from several renames. Both
// objects keep their object ids, so st_ino and file handles follow them.
#include "qx/qx_log.h"
#include "vfs2cp_vnodeops.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

using talvek::vfs2cp::errno_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;

// One side of an exchange: the named object, its node when one is live
// (held), else a lookup-only handle of our own.
struct Side {
    tnode* dir = nullptr; // held
    const char* name = nullptr;
    std::uint64_t id = 0;
    tnode* node = nullptr;
    qx_cp_handle own = qx_g_handle_invalid_value;

    qx_cp_handle handle() const { return node != nullptr ? node->lookup_handle : own; }
};

void close_quietly(qx_vfs2cp_fs_mount* m, qx_cp_handle handle)
{
    if (qx_cp_handle_is_null(handle))
        return;
    const qx_result r = qx_cp_close(m->data->sink, m->volume, nullptr, handle);
    if (qx_failed(r))
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object. Result is %_r (%_z)", &r, &r);
}

void release(qx_vfs2cp_fs_mount* m, Side* side)
{
    if (side->node != nullptr)
        qx_vfs2cp_node_release(side->node);
    close_quietly(m, side->own);
    if (side->dir != nullptr)
        qx_vfs2cp_node_release(side->dir);
}

// The second side's node now sits at the first side's old name, but its
// lookup handle still reaches it by its old place: it takes a fresh one.
void follow(qx_vfs2cp_fs_mount* m, const Side& now_at, tnode* node)
{
    qx_cp_handle fresh = qx_g_handle_invalid_value;
    if (talvek::vfs2cp::open_lookup_only(m, now_at.dir, now_at.name, &fresh) != 0)
        return; // changed again meanwhile: the node finds out through its old handle
    qx_vfs2cp_lock_write(node);
    std::swap(fresh, node->lookup_handle);
    node->parent_id = now_at.dir->object_id;
    qx_vfs2cp_unlock(node, true);
    close_quietly(m, fresh);
}

} // namespace

namespace talvek::vfs2cp {

void exchange_names(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                    const char* new_name)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    Side a{qx_vfs2cp_node_hold(m->data, parent), name};
    Side b{qx_vfs2cp_node_hold(m->data, new_parent), new_name};
    int error = a.dir == nullptr || b.dir == nullptr ? ESTALE : 0;
    if (error == 0) {
        qx_vfs2cp_folder_changing(a.dir);
        qx_vfs2cp_folder_changing(b.dir);
        error = resolve_child(m, a.dir, a.name, &a.id, &a.node, &a.own);
    }
    if (error == 0)
        error = resolve_child(m, b.dir, b.name, &b.id, &b.node, &b.own);
    if (error == 0 && a.id == b.id) {
        release(m, &a);
        release(m, &b);
        fuse_reply_err(req, 0);
        return;
    }
    if (error == 0) {
        // The target folder, then both objects as an ordered pair.
        qx_vfs2cp_lock_read(b.dir);
        qx_vfs2cp_lock_pair_write(a.node, b.node);
        error = refusal(b.dir);
        for (tnode* node : {a.node, b.node})
            if (error == 0 && node != nullptr)
                error = refusal(node);
        if (error == 0) {
            const qx_result r = qx_cp_rename(m->data->sink, m->volume, nullptr, b.name, QX_CP_RENAME_EXCHANGE,
                                             a.handle(), b.dir->lookup_handle);
            if (qx_failed(r)) {
                if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
                    QX_LOG(kLog, QX_LOG_ERROR, "Failed to exchange \"%s\" and \"%s\". Result is %_r (%_z)",
                           a.name, b.name, &r, &r);
                error = errno_of(r);
            }
        }
        if (error == 0) {
            error = move_in_map(m, a.id, b.dir->object_id, b.name);
            if (error == 0)
                error = move_in_map(m, b.id, a.dir->object_id, a.name);
            if (a.node != nullptr)
                a.node->parent_id = b.dir->object_id;
        } else if (error == ESTALE && a.node != nullptr) {
            bool write_locked = true;
            qx_vfs2cp_tnode_mark_close_pending(a.node, &write_locked);
        }
        qx_vfs2cp_unlock_pair_write(a.node, b.node);
        qx_vfs2cp_unlock(b.dir, false);
        if (error == 0 && b.node != nullptr)
            follow(m, a, b.node);
    }
    release(m, &a);
    release(m, &b);
    fuse_reply_err(req, error);
}

} // namespace talvek::vfs2cp
