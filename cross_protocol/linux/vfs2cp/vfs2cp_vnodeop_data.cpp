// Reads, writes, fallocate and seeks for data of an open pool file. A read is
// answered from the member's own open file (read into its ring entry's
// answer, or into a kept block on /dev/fuse), a write goes to the member in
// one call, fallocate and SEEK_DATA/SEEK_HOLE are the member's.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "cp/qx_cp_posix.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_open_file.h"
#include "vfs2cp_page_drops.h"
#include "vfs2cp_ring_entry.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
// A read under two pages goes through the sink: the duplicate of the
// member's descriptor a larger one takes costs more than such a read.
constexpr std::size_t kMemberFileLeast = 8192;
// The fallocate modes a pool passes to the member; the rest would move or
// share the file's blocks.
constexpr int kAllocateModes = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
// How long a seek waits for a mapping's dirty pages to be written back
// before it answers without the member's holes: the write-back may wait on a
// request queued behind the seek itself.
constexpr std::chrono::milliseconds kSeekWriteBackWait{100};

using talvek::vfs2cp::caller_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::node_failure;
using talvek::vfs2cp::open_of;
using talvek::vfs2cp::OpenFile;
using talvek::vfs2cp::refusal;
using talvek::vfs2cp::sink;

// Where a read's data goes: the ring entry's answer on a ring lane
// (answered from there, it is not copied again), else a kept block, which
// the next read of any thread takes again without faulting its pages in
// anew (a buffer of the C library's would be mapped and faulted in for each
// read of 1 MiB). Null when neither is there.
class ReadRoom {
  public:
    explicit ReadRoom(std::size_t size) : at_(reinterpret_cast<char*>(talvek::vfs2cp::ring_answer_room(size)))
    {
        if (at_ == nullptr && qx_succeeded(qx_memory_allocate_kept(&kept_, size)))
            at_ = static_cast<char*>(kept_);
    }
    ~ReadRoom() { qx_memory_deallocate(kept_); }
    ReadRoom(const ReadRoom&) = delete;
    ReadRoom& operator=(const ReadRoom&) = delete;
    char* get() const { return at_; }

  private:
    char* at_ = nullptr;
    void* kept_ = nullptr;
};

// A read answered through the sink into a buffer of ours: for a pool whose
// members give no descriptor.
void read_through_buffer(fuse_req_t req, qx_vfs2cp_fs_mount* m, OpenFile* file, size_t size, off_t offset)
{
    tnode* node = file->node;
    const ReadRoom data(size);
    if (data.get() == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    int error = refusal(node);
    std::size_t total = 0;
    while (error == 0 && total < size) {
        const std::size_t piece = size - total;
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.get() + total),
                            piece};
        std::uint64_t got = 0;
        qx_result r = qx_cp_read(sink(), m->volume, nullptr, static_cast<std::uint64_t>(offset) + total,
                                 &buffer, &got, file->handle);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR,
                   "Failed to read %llu bytes at offset %llu from file %llu. Result is %_r (%_z)",
                   static_cast<unsigned long long>(piece), static_cast<unsigned long long>(offset + total),
                   static_cast<unsigned long long>(node->object_id), &r, &r);
            if (total == 0)
                error = node_failure(node, r, &write_locked);
            break;
        }
        total += got;
        if (got < piece) // a short piece is the end of the file
            break;
    }
    qx_vfs2cp_unlock(node, write_locked);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, data.get(), total);
}

// A duplicate of the member's file, taken while the node is held: the reply
// is spliced from it after the unlock, so a release the reply lets the
// kernel send may close the open's own descriptor meanwhile.
class MemberFile {
  public:
    MemberFile() = default;
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;
    ~MemberFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    static int take(void* cookie, int fd)
    {
        auto* self = static_cast<MemberFile*>(cookie);
        self->fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return self->fd_ < 0 ? errno : 0;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Read from the member's own file into its room (above) and answered from
// there. libfuse's data reply would take a buffer of its own for each reply
// whenever its splice cannot take the whole read (a pipe of 1 MiB at most
// holds no read of 1 MiB): 256 page faults a read of 1 MiB, and a copy more
// on a ring lane. A read error with nothing read is the answer; after a
// part, the part is.
void read_member_file(fuse_req_t req, int fd, std::size_t size, off_t offset)
{
    const ReadRoom room(size);
    char* const to = room.get();
    if (to == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    std::size_t total = 0;
    int error = 0;
    while (total < size) {
        const ssize_t got = ::pread(fd, to + total, size - total, offset + static_cast<off_t>(total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        if (got <= 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    if (total == 0 && error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, to, total);
}

// Answered from the member's own file (above); a read below two pages, or a
// handle with no descriptor behind it, is read through the sink.
void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    OpenFile* file = open_of(fi);
    qx_cp_posix_sink* posix = m->data->posix;
    if (posix == nullptr || size < kMemberFileLeast) {
        read_through_buffer(req, m, file, size, offset);
        return;
    }
    tnode* node = file->node;
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    int error = refusal(node);
    MemberFile member;
    qx_result r = qx_success();
    if (error == 0) {
        r = posix->with_file(posix->context, m->volume, nullptr, file->handle, MemberFile::take, &member);
        if (qx_failed(r) && !qx_is_code(r, QX_CODE_STALE) && qx_result_to_errno(r) == EBADF)
            r = qx_success(); // no descriptor behind this handle: read through the sink
        else if (qx_failed(r))
            error = node_failure(node, r, &write_locked);
    }
    const std::uint64_t object_id = node->object_id;
    qx_vfs2cp_unlock(node, write_locked);
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR,
               "Failed to read %llu bytes at offset %llu from file %llu. Result is %_r (%_z)",
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(object_id), &r, &r);
        fuse_reply_err(req, error);
        return;
    }
    if (member.fd() < 0) {
        read_through_buffer(req, m, file, size, offset);
        return;
    }
    read_member_file(req, member.fd(), size, offset);
}

// Set-ID bits given to the file after its direct open: the kernel clears
// them only on the cached road, so a write by a caller other than root
// clears them here before its bytes land.
int clear_set_id_bits(fuse_req_t req, qx_vfs2cp_fs_mount* m, OpenFile* file, bool* write_locked)
{
    tnode* node = file->node;
    if (!talvek::vfs2cp::has_set_id_bits(node->mode) || fuse_req_ctx(req)->uid == 0)
        return 0;
    struct stat st {};
    const int error =
        qx_vfs2cp_get_vnode_attributes(m->data, node->object_id, &st, file->handle, caller_of(req));
    return error != 0 ? error : talvek::vfs2cp::drop_set_id_bits(m, file, &st, write_locked);
}

bool others_open(tnode* node)
{
    qx_vfs2cp_lock_read(node);
    const bool others = node->open_count > 1;
    qx_vfs2cp_unlock(node, false);
    return others;
}

// The length of a direct write's range whose cached pages other opens must
// drop: with O_APPEND the member chose where the bytes go, so everything
// from the offset (0).
off_t dropped_length(const OpenFile* file, std::size_t length)
{
    return file->append ? 0 : static_cast<off_t>(length);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
              fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    OpenFile* file = open_of(fi);
    tnode* node = file->node;
    if (m->data->options.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (const int pending = file->pending_error.exchange(0); pending != 0) {
        fuse_reply_err(req, pending);
        return;
    }
    // One member call for the whole request; a member that fills part-way
    // tells the bytes that landed (key 306), which are answered, and the
    // error waits for the next write.
    const qx_cp_posix_written none;
    qx_cp_context call = nullptr;
    if (qx_failed(qx_cp_context_create(&call))) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    qx_result r =
        qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_WRITTEN, &none, sizeof none, 0);
    // Another open's dirty mapped pages of the range are written back before
    // the bytes land, not over them afterwards: the kernel does it in the
    // writer's call since 6.6 (and every kernel with rings); before, kova
    // does, here, on the road over /dev/fuse, whose workers are many.
    // Dropping a dirty page writes it back through another request first,
    // so the node must not be locked.
    if (file->direct && !m->kernel_drops_before_direct_writes.load(std::memory_order_relaxed) &&
        others_open(node))
        fuse_lowlevel_notify_inval_inode(m->session, ino, offset, dropped_length(file, size));
    bool write_locked = true;
    qx_vfs2cp_lock_write(node);
    int error = refusal(node);
    std::size_t written = 0;
    if (error == 0 && qx_failed(r))
        error = ENOMEM;
    if (error == 0 && file->direct)
        error = clear_set_id_bits(req, m, file, &write_locked);
    if (error == 0) {
        const qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(bytes), size};
        r = qx_cp_write(sink(), m->volume, call, static_cast<std::uint64_t>(offset), &buffer, file->handle);
        if (qx_succeeded(r)) {
            written = size;
        } else {
            // Read back from the context: it keeps a value this small as a copy.
            const qx_cp_posix_written* held = qx_cp_posix_written_of(call);
            const std::uint64_t landed = held != nullptr ? std::min<std::uint64_t>(held->bytes, size) : 0;
            QX_LOG(kLog, QX_LOG_ERROR,
                   "Failed to write %llu bytes at offset %llu to file %llu. Result is %_r (%_z)",
                   static_cast<unsigned long long>(size - landed),
                   static_cast<unsigned long long>(offset + landed),
                   static_cast<unsigned long long>(node->object_id), &r, &r);
            const int e = node_failure(node, r, &write_locked);
            written = static_cast<std::size_t>(landed);
            if (written == 0)
                error = e;
            else
                file->pending_error.store(e);
        }
    }
    if (written != 0 && !file->append && static_cast<std::uint64_t>(offset) + written > node->data_size)
        node->data_size = static_cast<std::uint64_t>(offset) + written;
    // Pages the kernel holds of the file no longer match it: the next open
    // drops them even where the member's times are too coarse to show the
    // change, and another open's go now, off this thread (the drop waits on
    // the requests that read those pages in).
    const bool drop = written != 0 && file->direct && node->open_count > 1;
    if (written != 0 && file->direct)
        node->opened_before = false;
    qx_vfs2cp_unlock(node, write_locked);
    qx_cp_context_destroy(call);
    if (drop)
        talvek::vfs2cp::drop_pages_later(m, ino, offset, dropped_length(file, written));
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, written);
}

// Modes 0, KEEP_SIZE, PUNCH_HOLE (with KEEP_SIZE, as Linux asks) and
// ZERO_RANGE reach the file's member; others answer EOPNOTSUPP.
void op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    OpenFile* file = open_of(fi);
    tnode* node = file->node;
    qx_cp_posix_sink* posix = m->data->posix;
    if (m->data->options.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if ((mode & ~kAllocateModes) != 0 || posix == nullptr) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    bool write_locked = true;
    qx_vfs2cp_lock_write(node);
    int error = refusal(node);
    if (error == 0) {
        const qx_result r = posix->allocate(
            posix->context, m->volume, nullptr, file->handle, static_cast<std::uint32_t>(mode),
            static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length));
        if (qx_failed(r))
            error = node_failure(node, r, &write_locked);
    }
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length);
    if (error == 0 && (mode & FALLOC_FL_KEEP_SIZE) == 0 && end > node->data_size)
        node->data_size = end;
    qx_vfs2cp_unlock(node, write_locked);
    fuse_reply_err(req, error);
}

// The member's own answer to SEEK_DATA or SEEK_HOLE (the kernel seeks the
// other ways itself), so copiers find a sparse file's holes. Pages a mapping
// dirtied are written back first (the member would count them as a hole),
// off this thread, as the write-back is a request too; one that takes
// longer than kSeekWriteBackWait leaves the holes unseen: the answer is then
// that every byte from the offset to the end is data, which is true of any
// file. A passthrough file's mapping holds the member's own pages.
void op_lseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence, fuse_file_info* fi)
{
    qx_vfs2cp_fs_mount* m = mount_of(req);
    OpenFile* file = open_of(fi);
    tnode* node = file->node;
    qx_cp_posix_sink* posix = m->data->posix;
    if (posix == nullptr || (whence != SEEK_DATA && whence != SEEK_HOLE)) {
        fuse_reply_err(req, ENOSYS); // the kernel's own seek: the whole file is data
        return;
    }
    const bool holes_seen =
        file->backing_id >= 0 || talvek::vfs2cp::wait_for_page_drops(
                                     talvek::vfs2cp::drop_pages_later(m, ino, offset, 0), kSeekWriteBackWait);
    struct Seek {
        off_t offset;
        int whence;
        bool holes_seen;
        off_t found = -1;
        static int on(void* cookie, int fd)
        {
            auto* self = static_cast<Seek*>(cookie);
            if (self->holes_seen) {
                self->found = ::lseek(fd, self->offset, self->whence);
                return self->found < 0 ? errno : 0;
            }
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end < 0)
                return errno;
            if (self->offset >= end)
                return ENXIO;
            self->found = self->whence == SEEK_DATA ? self->offset : end;
            return 0;
        }
    } seek{offset, whence, holes_seen};
    bool write_locked = false;
    qx_vfs2cp_lock_read(node);
    int error = refusal(node);
    if (error == 0) {
        const qx_result r =
            posix->with_file(posix->context, m->volume, nullptr, file->handle, Seek::on, &seek);
        if (qx_failed(r))
            error = node_failure(node, r, &write_locked);
    }
    qx_vfs2cp_unlock(node, write_locked);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_lseek(req, seek.found);
}

} // namespace

namespace talvek::vfs2cp {

int drop_set_id_bits(qx_vfs2cp_fs_mount* m, OpenFile* file, struct stat* st, bool* write_locked)
{
    if (!has_set_id_bits(st->st_mode))
        return 0;
    st->st_mode &= ~S_ISUID;
    if (st->st_mode & S_IXGRP)
        st->st_mode &= ~S_ISGID;
    const int error = qx_vfs2cp_set_vnode_attributes(m->data, st, FUSE_SET_ATTR_MODE, file->handle);
    if (error == 0)
        qx_vfs2cp_update_vnode_data(file->node, st, nullptr, write_locked);
    return error;
}

void add_data_operations(fuse_lowlevel_ops* ops)
{
    ops->read = op_read;
    ops->write = op_write;
    ops->fallocate = op_fallocate;
    ops->lseek = op_lseek;
}

} // namespace talvek::vfs2cp
