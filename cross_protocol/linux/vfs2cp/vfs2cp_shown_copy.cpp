// A pool file after a remount: the pool's rule or its members may now show
// another copy of the name. With "posix" a name that now reaches another
// member object leaves its node, and the kernel drops the name: its next
// lookup makes a node of the copy shown now, while opens made before keep
// the node and the copy they opened (the kernel keeps one backing file, one
// page cache and one set of attributes for all of a node's opens, so a node
// that changed objects would read one copy while stat answered another).
// Without it the node takes a lookup handle on the copy shown now and the
// kernel drops what it keeps of the old one.
#include <sys/stat.h>

#include <cstring>

#include "cp/object_id_map.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vfs2cp_internal.h"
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

enum class Shown {
    followed,     // the node shows the copy shown now
    gone,         // the name is gone or reaches an object of another kind
    another_copy, // the name reaches another member object: it leaves the node
};

// Where the node's name leads now. A node stands for one member object: its
// attributes, pages and backing file all come from it, so a name that now
// reaches another object gets a node of its own (name_left_node), and the
// node stays with those who hold it. Without "posix" objects cannot be told
// apart, and the node takes a lookup handle on the copy shown now.
Shown take_shown_copy(qx_vfs2cp_fs_mount* m, tnode* node, const struct stat& before, NameInFolder& place)
{
    qx_cp_handle fresh = qx_g_handle_invalid_value;
    const int looked = open_lookup_only(m, place.folder, place.name, &fresh);
    if (looked != 0)
        return looked == ENOENT || looked == ENOTDIR ? Shown::gone : Shown::followed;
    struct stat now {};
    const int error =
        qx_vfs2cp_get_vnode_attributes(m->data, node->object_id, &now, fresh, qx_vfs2cp_caller{});
    Shown shown =
        error != 0 || (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT) ? Shown::followed : Shown::gone;
    if (error == 0 && shown == Shown::followed) {
        if (m->data->posix != nullptr) {
            if (name_left_node(m->data, node, fresh))
                shown = Shown::another_copy;
        } else {
            qx_vfs2cp_lock_write(node);
            std::swap(fresh, node->lookup_handle);
            // What the node learnt of the copy it showed before.
            node->opened_before = false;
            node->link_cached = false;
            qx_vfs2cp_unlock(node, true);
        }
    }
    close_quietly(m, fresh);
    return shown;
}

} // namespace

bool follow_shown_copy(qx_vfs2cp_fs_mount* m, tnode* node, const struct stat& before)
{
    NameInFolder place;
    // Without its name there is nothing to look up by: the kernel still drops its copy.
    if (node->stream_kind == QX_VFS2CP_STREAM_DATA && place.find(m->data, node)) {
        switch (take_shown_copy(m, node, before, place)) {
        case Shown::gone:
            return false;
        case Shown::another_copy:
            fuse_lowlevel_notify_inval_entry(m->session, place.folder->nodeid, place.name,
                                             std::strlen(place.name));
            return true;
        case Shown::followed:
            break;
        }
    }
    // Off the request threads: a remount runs on the control thread.
    fuse_lowlevel_notify_inval_inode(m->session, node->nodeid, 0, 0);
    return true;
}

} // namespace talvek::vfs2cp
