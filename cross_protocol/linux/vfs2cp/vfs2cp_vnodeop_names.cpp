// Create, mknod, mkdir, symlink, readlink, link, unlink and rmdir of a pool
// mount. New objects get the owner, group and mode the kernel would give a
// new inode (key 300); removal goes through the node's own lookup handle, or
// a lookup-only handle when no node is live. No notify is sent from here:
// the kernel updates its own dentries from our answers.
#include <fcntl.h>

#include <chrono>
#include <cstring>

#include "cp/object_id_map.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_open_file.h"
#include "vfs2cp_session_io.h"
#include "vfs2cp_vnodeops.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

using talvek::vfs2cp::caller_of;
using talvek::vfs2cp::errno_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;

const qx_cp_sink* sink()
{
    return talvek::vfs2cp::registration()->sink;
}

// The folder's mode and group for a new object's set-group-ID rule: the
// node's copy when read within the attribute time-out (the kernel checked
// the create's permission against the same), else read now. The caller
// holds the folder's lock.
int folder_group_rule(qx_vfs2cp_fs_mount* m, fuse_req_t req, tnode* dir, std::uint32_t* mode,
                      std::uint32_t* gid)
{
    const std::chrono::duration<double> age = std::chrono::steady_clock::now() - dir->attributes_at;
    if (dir->attributes_at.time_since_epoch().count() != 0 && age.count() < m->data->options.attr_timeout) {
        *mode = dir->mode;
        *gid = dir->gid;
        return 0;
    }
    struct stat parent {};
    const int error =
        qx_vfs2cp_get_vnode_attributes(m->data, dir->object_id, &parent, dir->lookup_handle, caller_of(req));
    *mode = parent.st_mode;
    *gid = parent.st_gid;
    return error;
}

// What a create asks beyond making the object: the object handed back open
// (posix key 304) with the access and flags of an open, or lookup-only.
struct CreateOpen {
    qx_cp_posix_created slot;
    qx_cp_posix_seen seen;          // key 305: the new object's attributes as made
    std::uint32_t member_flags = 0; // key 303
    bool lookup_only = false;       // key 302
};

// The call context of a create: key 300 on mounts with "posix" (owner and
// group as the kernel fills them for a new inode), key 200 for a link, and
// the keys of `open` (posix mounts only; null: the object is left closed).
int creation_context(qx_vfs2cp_fs_mount* m, fuse_req_t req, tnode* dir, std::uint32_t mode,
                     const char* target, CreateOpen* open, qx_cp_context* out)
{
    *out = nullptr;
    qx_cp_context call = nullptr;
    qx_result r = qx_cp_context_create(&call);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_context_create() failed. Result is %_r (%_z)", &r, &r);
        return errno_of(r);
    }
    if (m->data->posix != nullptr) {
        const fuse_ctx* ctx = fuse_req_ctx(req);
        qx_cp_posix_create c;
        c.mode = mode;
        c.uid = ctx != nullptr ? ctx->uid : 0;
        c.gid = ctx != nullptr ? ctx->gid : 0;
        // A set-group-ID folder hands its group down, and its bit to folders.
        std::uint32_t parent_mode = 0;
        std::uint32_t parent_gid = 0;
        const int error = folder_group_rule(m, req, dir, &parent_mode, &parent_gid);
        if (error != 0) {
            qx_cp_context_destroy(call);
            return error;
        }
        if (parent_mode & S_ISGID) {
            c.gid = parent_gid;
            if (S_ISDIR(mode))
                c.mode |= S_ISGID;
        }
        std::uint8_t record[QX_CP_POSIX_CREATE_SIZE];
        qx_cp_posix_create_encode(c, record);
        r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE, record, sizeof record, 1);
        if (qx_succeeded(r) && open != nullptr)
            r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATED, &open->slot,
                                  sizeof open->slot, 0);
        if (qx_succeeded(r) && open != nullptr)
            r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN, &open->seen,
                                  sizeof open->seen, 0);
        if (qx_succeeded(r) && open != nullptr && open->member_flags != 0) {
            std::uint8_t value[4];
            qx_put_le32(value, open->member_flags);
            r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_OPEN_FLAGS, value, sizeof value,
                                  1);
        }
        if (qx_succeeded(r) && open != nullptr && open->lookup_only)
            r = qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    }
    if (qx_succeeded(r) && target != nullptr)
        r = qx_cp_context_set(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, target,
                              std::strlen(target) + 1, 1);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_context_set() failed. Result is %_r (%_z)", &r, &r);
        qx_cp_context_destroy(call);
        return errno_of(r);
    }
    *out = call;
    return 0;
}

// The sink's create of `name` under the folder node; *existed when the name
// was there already. QX_CODE_STALE marks the folder close-pending. With
// `open` the new object may come back open in open->slot.handle, the
// caller's to take or close.
int create_object(fuse_req_t req, tnode* dir, const char* name, std::uint32_t kind, std::uint32_t mode,
                  const char* target, bool* existed, CreateOpen* open = nullptr)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    *existed = false;
    bool write_locked = false;
    qx_vfs2cp_lock_read(dir);
    int error = refusal(dir);
    qx_cp_context call = nullptr;
    if (error == 0)
        error = creation_context(m, req, dir, mode, target, open, &call);
    if (error == 0) {
        const qx_result r = qx_cp_create(sink(), m->volume, call, name, kind, dir->lookup_handle);
        if (qx_is_code(r, QX_CODE_ALREADY_EXISTS)) {
            *existed = true;
            error = EEXIST;
        } else if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to create %s \"%s\". Result is %_r (%_z)",
                   kind == QX_CP_OBJECT_FOLDER ? "directory" : "file", name, &r, &r);
            error = errno_of(r);
            if (error == ESTALE)
                qx_vfs2cp_tnode_mark_close_pending(dir, &write_locked);
        }
    }
    qx_vfs2cp_unlock(dir, write_locked);
    qx_cp_context_destroy(call);
    return error;
}

// The node of an object a create just made and handed back: its attributes
// through that handle, and `lookup`, the node's lookup handle (taken by the
// node, closed on failure). *node with its lookup count raised, as
// lookup_name gives it.
int node_of_created(fuse_req_t req, tnode* dir, const char* name, const CreateOpen& open, qx_cp_handle lookup,
                    fuse_entry_param* entry, tnode** node)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    struct stat st {};
    int error = 0;
    if (open.seen.filled)
        qx_vfs2cp_vnode_attributes_of_record(m->data, 0, open.seen.record, &st);
    else
        error = qx_vfs2cp_get_vnode_attributes(m->data, 0, &st, open.slot.handle, caller_of(req));
    if (error == 0)
        error = qx_vfs2cp_get_vnode(m->data, dir, 0, QX_VFS2CP_STREAM_DATA, name, false, lookup,
                                    caller_of(req), entry, node, &st);
    if (error != 0) {
        *node = nullptr;
        qx_cp_close(sink(), m->volume, nullptr, lookup);
    }
    return error;
}

// The folder node of a request that changes it, held; null (the request
// answered) on a read-only mount or for an unknown folder.
tnode* writable_folder(fuse_req_t req, fuse_ino_t parent, const char* what)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    if (m->data->options.read_only) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to %s in read-only filesystem", what);
        fuse_reply_err(req, EROFS);
        return nullptr;
    }
    tnode* dir = qx_vfs2cp_node_hold(m->data, parent);
    if (dir == nullptr)
        fuse_reply_err(req, ESTALE);
    else
        qx_vfs2cp_folder_changing(dir);
    return dir;
}

// Create of one kind, then the lookup that makes its node (entry replies).
void make_entry(fuse_req_t req, fuse_ino_t parent, const char* name, std::uint32_t kind, std::uint32_t mode,
                const char* target)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* dir =
        writable_folder(req, parent, kind == QX_CP_OBJECT_FOLDER ? "create directory" : "create file");
    if (dir == nullptr)
        return;
    bool existed = false;
    // The new object comes back lookup-only: the node's own handle.
    CreateOpen open;
    open.lookup_only = true;
    int error = create_object(req, dir, name, kind, mode, target, &existed, &open);
    fuse_entry_param entry{};
    tnode* node = nullptr;
    if (error == 0 && !qx_cp_handle_is_null(open.slot.handle))
        error = node_of_created(req, dir, name, open, open.slot.handle, &entry, &node);
    else if (error == 0)
        error = talvek::vfs2cp::lookup_name(m, dir, name, caller_of(req), &entry, &node);
    qx_vfs2cp_node_release(dir);
    if (error == ENOENT)
        error = EIO; // made, then gone before its lookup: nothing to answer with
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    if (target != nullptr) {
        // The link exists whatever happens to its cache: success either way.
        qx_vfs2cp_lock_write(node);
        const qx_result cached = qx_guard_allocation([&] { node->link_target = target; });
        node->link_cached = qx_succeeded(cached);
        if (qx_failed(cached))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to allocate %d bytes for symlink storage. Result is %_r (%_z)",
                   static_cast<int>(std::strlen(target) + 1), &cached, &cached);
        qx_vfs2cp_unlock(node, true);
    }
    if (fuse_reply_entry(req, &entry) != 0)
        qx_vfs2cp_forget(node, 1);
}

bool in_group(fuse_req_t req, gid_t primary, gid_t group)
{
    if (primary == group)
        return true;
    gid_t groups[64];
    const int count = fuse_req_getgroups(req, 64, groups);
    for (int i = 0; i < count && i < 64; ++i)
        if (groups[i] == group)
            return true;
    return false;
}

// A create that meets an existing file opens it, but the kernel checked
// only the folder (it took the name for new): the file's own mode must grant
// the caller the access asked, and write for O_TRUNC.
int may_open_existing(fuse_req_t req, const struct stat& st, int flags)
{
    const fuse_ctx* ctx = fuse_req_ctx(req);
    if (ctx == nullptr || ctx->uid == 0)
        return 0;
    const int access = flags & O_ACCMODE;
    unsigned want = access == O_RDONLY ? 4 : access == O_WRONLY ? 2 : 6;
    if (flags & O_TRUNC)
        want |= 2;
    unsigned granted = st.st_mode & 7;
    if (st.st_uid == ctx->uid)
        granted = (st.st_mode >> 6) & 7;
    else if (in_group(req, ctx->gid, st.st_gid))
        granted = (st.st_mode >> 3) & 7;
    return (granted & want) == want ? 0 : EACCES;
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* dir = writable_folder(req, parent, "create file");
    if (dir == nullptr)
        return;
    bool existed = false;
    // The new file comes back open as the caller asked: the open's handle,
    // with a lookup-only second handle on it for the node.
    CreateOpen open;
    open.slot.flags = talvek::vfs2cp::sink_access_of(fi->flags);
    open.member_flags = talvek::vfs2cp::member_open_flags(fi->flags);
    int error =
        create_object(req, dir, name, QX_CP_OBJECT_FILE, S_IFREG | (mode & 07777), nullptr, &existed, &open);
    const qx_cp_handle opened = open.slot.handle;
    // Two creators of one name without O_EXCL both end up in the one file.
    if (existed && !(fi->flags & O_EXCL))
        error = 0;
    fuse_entry_param entry{};
    tnode* node = nullptr;
    if (error == 0 && !qx_cp_handle_is_null(opened)) {
        qx_cp_handle lookup = qx_g_handle_invalid_value;
        error = talvek::vfs2cp::second_lookup_handle(m, opened, &lookup);
        if (error == 0)
            error = node_of_created(req, dir, name, open, lookup, &entry, &node);
        if (error != 0)
            qx_cp_close(sink(), m->volume, nullptr, opened);
    } else if (error == 0) {
        error = talvek::vfs2cp::lookup_name(m, dir, name, caller_of(req), &entry, &node);
    }
    qx_vfs2cp_node_release(dir);
    if (error == ENOENT)
        error = EIO;
    if (error == 0 && existed && S_ISDIR(entry.attr.st_mode))
        error = EISDIR;
    if (error == 0 && existed)
        error = may_open_existing(req, entry.attr, fi->flags);
    if (error == 0)
        error = talvek::vfs2cp::open_node(m, node, fi, caller_of(req), &entry.attr, opened);
    if (error != 0) {
        if (node != nullptr)
            qx_vfs2cp_forget(node, 1);
        fuse_reply_err(req, error);
        return;
    }
    talvek::vfs2cp::PassthroughReply mark(talvek::vfs2cp::open_of(fi)->backing_id);
    if (fuse_reply_create(req, &entry, fi) != 0) {
        talvek::vfs2cp::close_open_file(m, fi);
        qx_vfs2cp_forget(node, 1);
    }
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t)
{
    // A pool holds files, folders and links only.
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    make_entry(req, parent, name, QX_CP_OBJECT_FILE, S_IFREG | (mode & 07777), nullptr);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    make_entry(req, parent, name, QX_CP_OBJECT_FOLDER, S_IFDIR | (mode & 07777), nullptr);
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name)
{
    if (target == nullptr || target[0] == '\0') {
        fuse_reply_err(req, EINVAL);
        return;
    }
    make_entry(req, parent, name, QX_CP_OBJECT_SYMLINK, S_IFLNK | 0777, target);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    bool write_locked = true;
    qx_vfs2cp_lock_write(node);
    int error = refusal(node);
    if (error == 0 && !node->link_cached) {
        qx_cp_context call = nullptr;
        qx_result r = qx_cp_context_create(&call);
        qx_cp_attr* attr = nullptr;
        if (qx_succeeded(r))
            r = qx_cp_get_attr(sink(), m->volume, call, &attr, node->lookup_handle);
        qx_memory_deallocate(attr);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_get_attr() failed. Result is %_r (%_z)", &r, &r);
            error = errno_of(r);
            if (error == ESTALE)
                qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
        } else {
            void* text = nullptr;
            std::uint64_t size = 0;
            // An absent key is an empty target.
            const bool has = qx_cp_context_get(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET,
                                               &text, &size) != 0;
            const qx_result cached = qx_guard_allocation([&] {
                node->link_target.assign(has ? static_cast<const char*>(text) : "", has ? size : 0);
                while (!node->link_target.empty() && node->link_target.back() == '\0')
                    node->link_target.pop_back();
            });
            if (has && size > 8) // a longer text is handed over, not kept by the context
                qx_memory_deallocate(text);
            if (qx_failed(cached))
                error = ENOMEM;
            else
                node->link_cached = true;
        }
        qx_cp_context_destroy(call);
    }
    std::string target;
    if (error == 0 && qx_failed(qx_guard_allocation([&] { target = node->link_target; })))
        error = ENOMEM;
    qx_vfs2cp_unlock(node, write_locked);
    qx_vfs2cp_node_release(node);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_readlink(req, target.c_str());
}

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*)
{
    // Hard links cannot be made on a pool.
    fuse_reply_err(req, EPERM);
}

// unlink and rmdir: the live node of (parent, name), or a lookup-only handle
// on the name; the type is checked on the object itself, then the sink's
// remove, the id's release and the node's deleted mark.
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* dir = writable_folder(req, parent, folder ? "remove directory" : "remove file");
    if (dir == nullptr)
        return;
    std::uint64_t id = 0;
    tnode* node = nullptr;
    qx_cp_handle own = qx_g_handle_invalid_value;
    int error = talvek::vfs2cp::resolve_child(m, dir, name, &id, &node, &own);
    qx_vfs2cp_node_release(dir);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    qx_result r = qx_success();
    bool write_locked = true;
    if (node != nullptr) {
        qx_vfs2cp_lock_write(node);
        error = refusal(node);
    }
    const qx_cp_handle handle = node != nullptr ? node->lookup_handle : own;
    // A live node knows its object's type; a gone object fails the remove itself.
    struct stat st {};
    if (error == 0 && node != nullptr && node->type != 0)
        st.st_mode = node->type;
    else if (error == 0)
        error = qx_vfs2cp_get_vnode_attributes(m->data, id, &st, handle, caller_of(req));
    if (error == 0 && folder && !S_ISDIR(st.st_mode))
        error = ENOTDIR;
    else if (error == 0 && !folder && S_ISDIR(st.st_mode))
        error = EISDIR;
    // A file still open keeps answering fstat after its name is gone: its
    // node's lookup handle (which reaches the object by its name) gives way
    // to an open of the object itself.
    qx_cp_handle keeper = qx_g_handle_invalid_value;
    if (error == 0 && node != nullptr && !folder && node->open_count != 0) {
        r = qx_cp_open(sink(), m->volume, nullptr, nullptr, QX_CP_OPEN_READ, &keeper, handle);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_WARNING, "Failed to keep removed file %llu open. Result is %_r (%_z)",
                   static_cast<unsigned long long>(id), &r, &r);
            keeper = qx_g_handle_invalid_value;
        }
    }
    if (error == 0) {
        r = qx_cp_remove(sink(), m->volume, nullptr, handle);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_WARNING, "Failed to remove %s %llu. Result is %_r (%_z)",
                   folder ? "directory" : "file", static_cast<unsigned long long>(id), &r, &r);
            error = errno_of(r);
        }
    }
    if (!qx_cp_handle_is_null(keeper)) {
        qx_cp_handle spent = keeper;
        if (error == 0) {
            spent = node->lookup_handle;
            node->lookup_handle = keeper;
            node->flags |= QX_VFS2CP_TNODE_HANDLE_OPEN;
        }
        r = qx_cp_close(sink(), m->volume, nullptr, spent);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", name, &r,
                   &r);
    }
    if (error == 0) {
        r = qx_object_id_map_release_id(m->data->id_map, id);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_WARNING,
                   "qx_object_id_map_release_id failed. Skipping... Result is %_r (%_z)", &r, &r);
    }
    if (node != nullptr) {
        if (error == 0)
            qx_vfs2cp_tnode_mark_deleted(node);
        else if (error == ESTALE)
            qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
        qx_vfs2cp_unlock(node, write_locked);
        qx_vfs2cp_node_release(node);
    } else {
        r = qx_cp_close(sink(), m->volume, nullptr, own);
        if (qx_failed(r))
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", name, &r,
                   &r);
    }
    fuse_reply_err(req, error);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    remove_entry(req, parent, name, false);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    remove_entry(req, parent, name, true);
}

} // namespace

namespace talvek::vfs2cp {

int resolve_child(qx_vfs2cp_fs_mount* m, tnode* dir, const char* name, std::uint64_t* id, tnode** node,
                  qx_cp_handle* own, FolderLock lock)
{
    *node = nullptr;
    *own = qx_g_handle_invalid_value;
    const qx_result r = qx_object_id_map_get_id_by_name(m->data->id_map, dir->object_id, name, id);
    // A folder whose node went stale left the map with its id: the kernel
    // still names it (an entry it keeps), and walks the path again on ESTALE.
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
        return ESTALE;
    if (qx_failed(r))
        return qx_is_code(r, QX_CODE_OUT_OF_MEMORY) ? ENOMEM : EIO;
    *node = qx_vfs2cp_node_hold_by_object(m->data, *id, QX_VFS2CP_STREAM_DATA);
    if (*node == nullptr)
        return open_lookup_only(m, dir, name, own, nullptr, lock);
    // A live node comes without a look into the folder: its flags are read
    // here as a lookup would (a caller holding its lock read them already).
    const int error = lock == FolderLock::held ? 0 : folder_refusal(dir);
    if (error != 0) {
        qx_vfs2cp_node_release(*node);
        *node = nullptr;
    }
    return error;
}

void add_name_operations(fuse_lowlevel_ops* ops)
{
    ops->create = op_create;
    ops->mknod = op_mknod;
    ops->mkdir = op_mkdir;
    ops->symlink = op_symlink;
    ops->readlink = op_readlink;
    ops->link = op_link;
    ops->unlink = op_unlink;
    ops->rmdir = op_rmdir;
}

} // namespace talvek::vfs2cp
