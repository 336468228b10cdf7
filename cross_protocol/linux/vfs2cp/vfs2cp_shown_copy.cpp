// A pool file after a remount: the pool's rule or its members may now show
// another copy of the name. The node takes a lookup handle on the copy shown
// now and the kernel drops the attributes and pages it keeps of the old one,
// so the next stat, open and read reach the new copy; opens made before keep
// the copy they opened.
#include <sys/stat.h>

#include <cstring>

#include "cp/object_id_map.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vfs2cp_vnodeops.h"

namespace talvek::vfs2cp {

NameInFolder::~NameInFolder()
{
    if (folder != nullptr)
        qx_vfs2cp_node_release(folder);
    qx_memory_deallocate(name);
}

bool NameInFolder::find(qx_vfs2cp_mount_data* data, tnode* node)
{
    if (qx_failed(qx_object_id_map_get_name_by_id(data->id_map, node->object_id, &name))) {
        name = nullptr;
        return false;
    }
    qx_vfs2cp_lock_read(node);
    const std::uint64_t parent_id = node->parent_id;
    qx_vfs2cp_unlock(node, false);
    folder = qx_vfs2cp_node_hold_by_object(data, parent_id, QX_VFS2CP_STREAM_DATA);
    return folder != nullptr;
}

namespace {

void close_quietly(qx_vfs2cp_fs_mount* m, qx_cp_handle handle)
{
    const qx_result r = qx_cp_close(m->data->sink, m->volume, nullptr, handle);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VFS2CP, QX_LOG_ERROR, "Failed to close object. Result is %_r (%_z)", &r, &r);
}

// Gives the node a lookup handle on the copy of its name shown now; false
// when the name is gone or reaches an object of another kind.
bool take_shown_copy(qx_vfs2cp_fs_mount* m, tnode* node, const struct stat& before)
{
    NameInFolder place;
    if (!place.find(m->data, node))
        return true; // nothing to look up by: the kernel still drops its copy
    qx_cp_handle fresh = qx_g_handle_invalid_value;
    const int looked = open_lookup_only(m, place.folder, place.name, &fresh);
    if (looked != 0)
        return looked != ENOENT && looked != ENOTDIR;
    struct stat now {};
    const int error =
        qx_vfs2cp_get_vnode_attributes(m->data, node->object_id, &now, fresh, qx_vfs2cp_caller{});
    const bool same_kind = error != 0 || (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT);
    if (error == 0 && same_kind) {
        qx_vfs2cp_lock_write(node);
        std::swap(fresh, node->lookup_handle);
        // What the node learnt of the copy it showed before.
        node->opened_before = false;
        node->link_cached = false;
        qx_vfs2cp_unlock(node, true);
    }
    close_quietly(m, fresh);
    return same_kind;
}

} // namespace

bool follow_shown_copy(qx_vfs2cp_fs_mount* m, tnode* node, const struct stat& before)
{
    if (node->stream_kind == QX_VFS2CP_STREAM_DATA && !take_shown_copy(m, node, before))
        return false;
    // Off the request threads: a remount runs on the control thread.
    fuse_lowlevel_notify_inval_inode(m->session, node->nodeid, 0, 0);
    return true;
}

} // namespace talvek::vfs2cp
