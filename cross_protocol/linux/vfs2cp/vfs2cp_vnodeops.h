// Shared by the operation sources: the request's mount and caller, the
// refusing states, errno mapping, and the open files of fi->fh.
#pragma once

#include "cp/qx_cp_posix.h"
#include "vfs2cp_fs_internal.h"

namespace talvek::vfs2cp {

// The largest write request the kernel sends.
constexpr unsigned kMaxWrite = 1u << 20;

inline qx_vfs2cp_fs_mount* mount_of(fuse_req_t req)
{
    return static_cast<qx_vfs2cp_fs_mount*>(fuse_req_userdata(req));
}

inline qx_vfs2cp_caller caller_of(fuse_req_t req)
{
    const fuse_ctx* ctx = fuse_req_ctx(req);
    return ctx != nullptr ? qx_vfs2cp_caller{ctx->uid, ctx->gid} : qx_vfs2cp_caller{};
}

// Tested right after the node lock is taken: close pending, then locked.
inline int refusal(const tnode* node)
{
    if (node->flags & QX_VFS2CP_TNODE_CLOSE_PENDING)
        return ESTALE;
    if (node->flags & QX_VFS2CP_TNODE_LOCKED)
        return EAGAIN;
    return 0;
}

// A folder's refusal as a lookup in it reads it, for a request that names a
// child the kernel keeps without looking it up first.
inline int folder_refusal(tnode* dir)
{
    qx_vfs2cp_lock_read(dir);
    const int error = refusal(dir);
    qx_vfs2cp_unlock(dir, false);
    return error;
}

// The member's own errno; QX_CODE_STALE is ESTALE (callers mark the node).
inline int errno_of(qx_result r)
{
    if (qx_is_code(r, QX_CODE_STALE))
        return ESTALE;
    const int e = qx_result_to_errno(r);
    return e != 0 ? e : EIO;
}

// Closes the sink handle of an open in fi->fh and gives its hold back.
void close_open_file(qx_vfs2cp_fs_mount* m, fuse_file_info* fi);
// The open's handle, or the null handle without one.
qx_cp_handle open_handle_of(const fuse_file_info* fi);
// Whether a caller already holds the folder node's lock: one thread's
// second read lock waits behind a writer queued meanwhile, which waits for
// its first.
enum class FolderLock { take, held };
// A lookup-only handle on `name` under the folder node (its refusals
// included): ENOENT for a missing name, ENOTDIR when the folder is gone.
// With `seen` (mounts with "posix"), the attributes the pool's open read of
// the copy it shows.
int open_lookup_only(qx_vfs2cp_fs_mount* m, tnode* dir, const char* name, qx_cp_handle* handle,
                     qx_cp_posix_seen* seen = nullptr, FolderLock lock = FolderLock::take);
// The node of `name` under the folder node with its lookup count raised, as
// a lookup answers it; ENOENT for a missing name.
int lookup_name(qx_vfs2cp_fs_mount* m, tnode* dir, const char* name, const qx_vfs2cp_caller& caller,
                fuse_entry_param* entry, tnode** node);
// Opens the node with the access and flags of fi->flags into fi->fh (the
// open takes a hold of its own); the open is tracked for the unmount path.
// `opened`, when not null, is a handle already open as fi->flags ask (a
// create's new file): it is taken instead of opening one, and closed when
// the open fails.
int open_node(qx_vfs2cp_fs_mount* m, tnode* node, fuse_file_info* fi, const qx_vfs2cp_caller& caller,
              const struct stat* known = nullptr, qx_cp_handle opened = qx_g_handle_invalid_value);
// The kernel's backing id for a new first open of a node (the member's file
// behind `handle`, mode `mode`), or -1 when it goes through kova: the
// session has no passthrough, the file is no regular file or carries set-ID
// bits, or the kernel refused the member's file.
std::int32_t backing_for(qx_vfs2cp_fs_mount* m, qx_cp_handle handle, std::uint32_t mode);
// Whether close(2) of the open `handle` (open(2) flags `flags`) can report
// nothing: a read-only open, a pool without "posix", or a member file on a
// file system without a flush of its own. Such an open is closed without a
// FLUSH (fi->noflush).
bool close_reports_nothing(qx_vfs2cp_fs_mount* m, qx_cp_handle handle, int flags);
// A lookup-only second handle on the object of the handle `of`.
int second_lookup_handle(qx_vfs2cp_fs_mount* m, qx_cp_handle of, qx_cp_handle* handle);
// The sink's access of open(2) flags, and the flags the member's open must
// see itself (the kernel leaves an open's O_TRUNC to the open).
std::uint32_t sink_access_of(int flags);
std::uint32_t member_open_flags(int flags);
// The object named `name` in the folder node: its id from the object-id map
// and its live node with a hold taken, or, when no node is live, a
// lookup-only handle of its own (*own) for the caller to close. The folder's
// refusals answer as in a lookup, and ESTALE when its id left the map.
int resolve_child(qx_vfs2cp_fs_mount* m, tnode* dir, const char* name, std::uint64_t* id, tnode** node,
                  qx_cp_handle* own, FolderLock lock = FolderLock::take);
// "." and "..": the kernel finding a node again from a file handle.
bool is_handle_lookup(const char* name);
// Answers the lookup of "." (the object of `nodeid`) or ".." (its parent).
void lookup_handle(fuse_req_t req, fuse_ino_t nodeid, const char* name);
// The node of an object id, found again by its path from the root, with its
// lookup count raised; ESTALE when the object is gone.
int lookup_by_id(qx_vfs2cp_fs_mount* m, std::uint64_t id, const qx_vfs2cp_caller& caller,
                 fuse_entry_param* entry, tnode** node);
// The object-id map follows a rename: `id` is now `name` under `parent_id`.
// An id the map no longer has is only logged; other failures answer EIO.
int move_in_map(qx_vfs2cp_fs_mount* m, std::uint64_t id, std::uint64_t parent_id, const char* name);
// RENAME_EXCHANGE of `name` in `parent` and `new_name` in `new_parent`.
void exchange_names(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                    const char* new_name);
// A listing open for the unmount path (the kernel sends no releasedir then).
void close_open_folder(qx_vfs2cp_fs_mount* m, fuse_file_info* fi);
void add_file_operations(fuse_lowlevel_ops* ops);
void add_data_operations(fuse_lowlevel_ops* ops);
void add_name_operations(fuse_lowlevel_ops* ops);
void add_listing_operations(fuse_lowlevel_ops* ops);
void add_rename_operations(fuse_lowlevel_ops* ops);
void add_xattr_operations(fuse_lowlevel_ops* ops);

} // namespace talvek::vfs2cp
