// The low-level operation table of a pool mount and the rules every
// operation follows: the node is held for the whole request, a close-pending
// node answers ESTALE and a node locked for user space EAGAIN. Operations
// left out of the table answer ENOSYS; access is left out on purpose, so
// the kernel's default_permissions decides.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cp/qx_cp_records.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_vnodeops.h"

namespace {

using talvek::vfs2cp::caller_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;
constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    tnode* node = qx_vfs2cp_node_hold(m->data, ino);
    if (node == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    int error = refusal(node);
    struct stat st {};
    if (error == 0)
        // An open's own handle when the call comes with one: it outlives the
        // name (an unlinked file still answers fstat and the kernel's checks
        // before a read).
        error = qx_vfs2cp_get_vnode_attributes(
            m->data, node->object_id, &st,
            fi != nullptr && fi->fh != 0 ? talvek::vfs2cp::open_handle_of(fi) : node->lookup_handle,
            caller_of(req));
    // A stat that took the name before the pool removed or replaced the
    // object finds it gone from its member: it gets the object as it was,
    // as from a local file system. The kernel walks a path again only once
    // on ESTALE, which a name replaced again meanwhile defeats.
    const bool removed = error == ESTALE && qx_vfs2cp_removed_node_attributes(node, &st);
    if (removed)
        error = 0;
    else if (error == ESTALE)
        qx_vfs2cp_tnode_mark_close_pending(node, &write_locked);
    else if (error == 0)
        qx_vfs2cp_update_vnode_data(node, &st, nullptr, &write_locked);
    qx_vfs2cp_unlock(node, write_locked);
    qx_vfs2cp_node_release(node);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_attr(req, &st, removed ? 0 : m->data->options.attr_timeout);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    qx_vfs2cp_forget_nodeid(mount_of(req)->data, ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    for (size_t i = 0; i < count; ++i)
        qx_vfs2cp_forget_nodeid(m->data, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    const qx_cp_sink* sink = talvek::vfs2cp::registration()->sink;
    qx_cp_vol_attr* record = nullptr;
    qx_result r = qx_cp_get_vol_attr(sink, m->volume, nullptr, &record);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to get attributes for volume \"%s\" Result is %_r (%_z)",
               m->volume_name.c_str(), &r, &r);
        const int e = qx_result_to_errno(r);
        fuse_reply_err(req, e != 0 ? e : EIO);
        return;
    }
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = record->total_bytes >> 12;
    st.f_bfree = record->free_bytes >> 12;
    st.f_bavail = st.f_bfree;
    st.f_namemax = 255;
    qx_memory_deallocate(record);
    // File slots are the members' own (df -i); without "posix" none are told.
    if (qx_cp_posix_sink* posix = m->data->posix; posix != nullptr) {
        std::uint64_t files = 0;
        std::uint64_t free_files = 0;
        r = posix->get_file_counts(posix->context, m->volume, nullptr, &files, &free_files);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to get the file counts of volume \"%s\" Result is %_r (%_z)",
                   m->volume_name.c_str(), &r, &r);
            const int e = qx_result_to_errno(r);
            fuse_reply_err(req, e != 0 ? e : EIO);
            return;
        }
        st.f_files = files;
        st.f_ffree = free_files;
        st.f_favail = free_files;
    }
    fuse_reply_statfs(req, &st);
}

// What the session asks of the kernel. Lookups and changes in one folder run
// side by side (the pool's namespace lock orders what must be ordered);
// reads and writes come in requests of up to 1 MiB (libfuse asks max_pages
// to match max_write); file handles are offered. The
// kernel's write-back cache stays off: with it a full member's ENOSPC and a
// locked file's refusal would surface at close instead of at write(2), and
// the kernel would own sizes and times.
// The kernel reads ahead of a FUSE file by its backing device's window, 128
// KiB unless raised, so a streaming read came as 128 KiB requests (six
// system calls each) whatever the reader asked. The window is raised to the
// largest request before the kernel takes this session's answer (which can
// only lower it). The device comes from the mount table, read as the mount
// was made, not from a call on it: nothing reaches the mount before its
// first request is answered. A window left as it was only costs speed.
void raise_readahead(const qx_vfs2cp_fs_mount* m)
{
    // The connection's number was read from the mount table when the mount
    // was made; its backing device is "0:<number>".
    if (m == nullptr || m->connection.empty())
        return;
    const std::string path = "/sys/class/bdi/0:" + m->connection + "/read_ahead_kb";
    const std::string kib = std::to_string(talvek::vfs2cp::kMaxWrite / 1024) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, kib.data(), kib.size()) != static_cast<ssize_t>(kib.size()))
        QX_LOG(kLog, QX_LOG_DEBUG, "The read-ahead window of \"%s\" stays the kernel's (%s).",
               m->mount_point.c_str(), path.c_str());
    if (fd >= 0)
        ::close(fd);
}

void op_init(void* userdata, fuse_conn_info* conn)
{
    raise_readahead(static_cast<const qx_vfs2cp_fs_mount*>(userdata));
    conn->max_readahead = talvek::vfs2cp::kMaxWrite;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS)
        conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // Lookups of "." and ".." are answered by object id: the pool can be
    // exported (NFS, open_by_handle_at).
    if (conn->capable & FUSE_CAP_EXPORT_SUPPORT)
        conn->want |= FUSE_CAP_EXPORT_SUPPORT;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->max_write = talvek::vfs2cp::kMaxWrite;
    // Reads are answered from the member's file: spliced into /dev/fuse,
    // the kernel copying the pages once, not read into a buffer of ours first.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE)
        conn->want |= FUSE_CAP_SPLICE_MOVE;
    // Write requests are read into memory, not spliced out of /dev/fuse:
    // libfuse would splice every request into a pipe and read the small ones
    // out of it again (a call more each), for no gain measured on 1 MiB writes.
}

fuse_lowlevel_ops make_operations()
{
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.statfs = op_statfs;
    talvek::vfs2cp::add_file_operations(&ops);
    talvek::vfs2cp::add_data_operations(&ops);
    talvek::vfs2cp::add_name_operations(&ops);
    talvek::vfs2cp::add_listing_operations(&ops);
    talvek::vfs2cp::add_rename_operations(&ops);
    talvek::vfs2cp::add_xattr_operations(&ops);
    return ops;
}

const fuse_lowlevel_ops g_operations = make_operations();

} // namespace

namespace talvek::vfs2cp {
const fuse_lowlevel_ops* vnode_operations()
{
    return &g_operations;
}
} // namespace talvek::vfs2cp
