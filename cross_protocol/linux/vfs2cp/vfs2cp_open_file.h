// One open of a file (fi->fh), shared by the open and close path
// (vfs2cp_vnodeop_files.cpp) and the data path (vfs2cp_vnodeop_data.cpp).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "vfs2cp_vnodeops.h"

namespace talvek::vfs2cp {

struct OpenFile {
    tnode* node = nullptr; // held
    qx_cp_handle handle{};
    bool append = false;
    bool writable = false;
    // Written with direct I/O (FOPEN_DIRECT_IO): the kernel keeps no pages
    // of this open's writes.
    bool direct = false;
    // The node's backing id when this open is a passthrough open (its reads
    // and writes never reach kova), else -1.
    std::int32_t backing_id = -1;
    // A write that failed after some pieces answers the bytes written; its
    // error is the next write's answer.
    std::atomic<int> pending_error{0};
};

inline OpenFile* open_of(const fuse_file_info* fi)
{
    return reinterpret_cast<OpenFile*>(fi->fh);
}

// The set-ID bits a write by an unprivileged caller clears, as a local file
// system does: set-user-ID, and set-group-ID with group execute.
inline bool has_set_id_bits(std::uint32_t mode)
{
    return (mode & S_ISUID) != 0 || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

// Clears the set-ID bits of `st` (the file's attributes, read with the node
// write-locked) on the member through the open's handle and in the node, as
// an unprivileged write or truncating open does; defined with the data path.
int drop_set_id_bits(qx_vfs2cp_fs_mount* m, OpenFile* file, struct stat* st, bool* write_locked);

// A write-only open can never be mapped (a mapping needs read access), so
// its writes may skip the page cache: no copy into pages, and no
// "security.capability" query before each write. The kernel clears set-ID
// bits on a write only on the cached road: a file carrying them keeps it.
inline bool writes_past_page_cache(int flags, std::uint32_t mode)
{
    return (flags & O_ACCMODE) == O_WRONLY && !has_set_id_bits(mode);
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
