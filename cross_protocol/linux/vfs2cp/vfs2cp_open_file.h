// One open of a file (fi->fh), shared by the open and close path
// (vfs2cp_vnodeop_files.cpp) and the data path (vfs2cp_vnodeop_data.cpp).
#pragma once

#include <atomic>

#include "vfs2cp_vnodeops.h"

namespace talvek::vfs2cp {

struct OpenFile {
    tnode* node = nullptr; // held
    qx_cp_handle handle{};
    bool append = false;
    // A write that failed after some pieces answers the bytes written; its
    // error is the next write's answer.
    std::atomic<int> pending_error{0};
};

inline OpenFile* open_of(const fuse_file_info* fi)
{
    return reinterpret_cast<OpenFile*>(fi->fh);
}

inline const qx_cp_sink* sink()
{
    return registration()->sink;
}

// A sink failure on a node: a vanished object marks it close-pending.
inline int node_failure(tnode* node, qx_result r, bool* write_locked)
{
    if (qx_is_code(r, QX_CODE_STALE)) {
        qx_vfs2cp_tnode_mark_close_pending(node, write_locked);
        return ESTALE;
    }
    return errno_of(r);
}

} // namespace talvek::vfs2cp
