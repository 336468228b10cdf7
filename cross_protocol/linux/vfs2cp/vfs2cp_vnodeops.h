// Shared by the operation sources: the request's mount and caller, the
// refusing states, errno mapping, and the open files of fi->fh.
#pragma once

#include "vfs2cp_fs_internal.h"

namespace talvek::vfs2cp {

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

// The member's own errno; code 201 is ESTALE (callers mark the node).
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
void add_file_operations(fuse_lowlevel_ops* ops);

} // namespace talvek::vfs2cp
