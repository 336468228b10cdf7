// A pool file after a remount: the pool's rule or its members may now show
// another copy of the name. The node takes a lookup handle on the copy shown
// now and the kernel drops the attributes and pages it keeps of the old one,
// so the next stat, open and read reach the new copy; opens made before keep
// the copy they opened. A node held open on another copy than the one shown
// now leaves the name instead: the kernel keeps one backing file and one page
// cache for all of a node's opens, so new opens through the same node would
// read the held copy while stat answered the new one.
#include <sys/stat.h>

#include <cstring>

#include "cp/qx_cp_posix.h"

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

// A member file: its device and inode number.
struct MemberFile {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const MemberFile&) const = default;
};

int note_member_file(void* cookie, int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    *static_cast<MemberFile*>(cookie) = {st.st_dev, st.st_ino};
    return 0;
}

// The member file behind the object of `of`, read from a second handle
// opened to read; false when it cannot be told (no "posix", no file).
bool member_file_of(qx_vfs2cp_fs_mount* m, qx_cp_handle of, MemberFile* out)
{
    qx_cp_posix_sink* posix = m->data->posix;
    qx_cp_handle opened = qx_g_handle_invalid_value;
    if (posix == nullptr ||
        qx_failed(qx_cp_open(m->data->sink, m->volume, nullptr, nullptr, QX_CP_OPEN_READ, &opened, of)))
        return false;
    const bool told =
        qx_succeeded(posix->with_file(posix->context, m->volume, nullptr, opened, note_member_file, out));
    close_quietly(m, opened);
    return told;
}

enum class Shown {
    followed,     // the node shows the copy shown now
    gone,         // the name is gone or reaches an object of another kind
    another_copy, // held open on another copy: the name leaves the node
};

// Gives the node a lookup handle on the copy of its name shown now, unless
// it is held open on another copy. Under the node's write lock, as an open
// that would count on the node's copy is.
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
        qx_vfs2cp_lock_write(node);
        MemberFile held;
        MemberFile fresh_file;
        if (node->open_count != 0 && S_ISREG(before.st_mode) &&
            !(member_file_of(m, node->lookup_handle, &held) && member_file_of(m, fresh, &fresh_file) &&
              held == fresh_file)) {
            // Its id leaves the map: the name's next lookup makes a node of
            // the copy shown now, and the holders keep theirs.
            qx_vfs2cp_tnode_mark_deleted(node);
            shown = Shown::another_copy;
        } else {
            std::swap(fresh, node->lookup_handle);
            // What the node learnt of the copy it showed before.
            node->opened_before = false;
            node->link_cached = false;
        }
        qx_vfs2cp_unlock(node, true);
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
