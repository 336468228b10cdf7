// One entry of a FUSE ring queue (see vfs2cp_ring_entry.h).
#include "vfs2cp_ring_entry.h"

#include <fuse_lowlevel.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qx/qx_allocation_guard.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp_fuse_wire.h"
#include "vfs2cp_ring_hub.h"

namespace talvek::vfs2cp {

std::atomic<RingCommitHook> g_ring_commit_hook{nullptr};

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// The kernel's commands on /dev/fuse through io_uring (its uapi fuse.h,
// enum fuse_uring_cmd; Debian 12's headers predate them).
constexpr std::uint32_t kRegister = 1;       // FUSE_IO_URING_CMD_REGISTER
constexpr std::uint32_t kCommitAndFetch = 2; // FUSE_IO_URING_CMD_COMMIT_AND_FETCH

// An entry's header block, as the kernel reads and writes it (struct
// fuse_uring_req_header): the in or out header, the operation's own header,
// then the entry's in-out record (struct fuse_uring_ent_in_out).
constexpr std::size_t kInOutOffset = 0; // in_out: fuse_in_header or fuse_out_header, 128 bytes
constexpr std::size_t kOpOffset = 128;  // op_in: the operation's header
constexpr std::size_t kOpSize = 128;    // FUSE_URING_OP_IN_OUT_SZ
// ring_ent_in_out at 256: u64 flags, u64 commit_id, u32 payload_sz, u32
// padding, u64 reserved.
constexpr std::size_t kCommitIdOffset = 256 + 8;
constexpr std::size_t kPayloadSizeOffset = 256 + 16;
static_assert(kPayloadSizeOffset + 4 + 4 + 8 == 288);

// The command record in a submission's spare bytes (struct
// fuse_uring_cmd_req): u64 flags, u64 commit_id, u16 qid, 6 bytes padding.
constexpr std::size_t kCmdCommitIdOffset = 8;
constexpr std::size_t kCmdQueueOffset = 16;
constexpr std::size_t kCmdRecordSize = 24;
static_assert(kCmdRecordSize <= 80); // a 128-byte submission's command area

using fuse_wire::kInHeaderSize;
using fuse_wire::kOutHeaderSize;

// Requests up to this payload are copied out before they are served, so an
// answer written into the payload buffer never overwrites a name the
// operation still reads; larger ones (writes) are served where they lie.
constexpr std::size_t kCopyLimit = 64 * 1024;
constexpr std::size_t kHeadroom = 4096; // the payload stays page aligned

thread_local RingEntry* t_serving = nullptr;

void put_command(io_uring_sqe* sqe, int fuse_fd, std::uint32_t command, unsigned queue,
                 std::uint64_t commit_id, const RingEntry* entry)
{
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = fuse_fd;
    sqe->cmd_op = command;
    sqe->user_data = reinterpret_cast<std::uint64_t>(entry);
    std::uint8_t* record = sqe->cmd;
    qx_put_le64(record + kCmdCommitIdOffset, commit_id);
    qx_put_le16(record + kCmdQueueOffset, static_cast<std::uint16_t>(queue));
}

} // namespace

RingEntry::RingEntry(std::shared_ptr<RingPort> port, unsigned queue) : port_(std::move(port)), queue_(queue)
{
}

RingEntry::~RingEntry()
{
    if (block_ != nullptr)
        ::munmap(block_, block_size_);
}

bool RingEntry::allocate()
{
    const std::size_t payload_size = port_->payload_size;
    block_size_ = kHeadroom + payload_size + kInHeaderSize + kOpSize + kCopyLimit;
    void* block = ::mmap(nullptr, block_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return false;
    // A child forked meanwhile gets none of it: the kernel writes requests
    // into these pages (and a copy on write would move them under it).
    ::madvise(block, block_size_, MADV_DONTFORK);
    block_ = static_cast<std::uint8_t*>(block);
    iov_[0] = {header_, kHeaderBlockSize};
    iov_[1] = {payload(), payload_size};
    return true;
}

std::uint8_t* RingEntry::payload() const
{
    return block_ + kHeadroom;
}

std::uint8_t* RingEntry::copy_area() const
{
    return block_ + kHeadroom + port_->payload_size;
}

void RingEntry::put_register(io_uring_sqe* sqe) const
{
    put_command(sqe, port_->fd, kRegister, queue_, 0, this);
    sqe->addr = reinterpret_cast<std::uint64_t>(iov_);
    sqe->len = 2;
}

void RingEntry::put_commit(io_uring_sqe* sqe)
{
    std::uint64_t commit_id = qx_get_le64(header_ + kCommitIdOffset);
    if (RingCommitHook hook = g_ring_commit_hook.load(std::memory_order_relaxed);
        hook != nullptr && hook(queue_))
        commit_id = ~commit_id;
    put_command(sqe, port_->fd, kCommitAndFetch, queue_, commit_id, this);
}

void RingEntry::put_error(int error)
{
    std::uint8_t* h = header_ + kInOutOffset;
    qx_put_le32(h, kOutHeaderSize);
    qx_put_le32(h + 4, static_cast<std::uint32_t>(-error));
    qx_put_le64(h + 8, unique_);
    qx_put_le32(header_ + kPayloadSizeOffset, 0);
    answered_ = true;
}

void RingEntry::serve()
{
    const std::uint8_t* h = header_;
    const std::uint32_t length = qx_get_le32(h + kInOutOffset);
    const std::uint32_t payload_length = qx_get_le32(h + kPayloadSizeOffset);
    unique_ = qx_get_le64(h + kInOutOffset + 8);
    answered_ = false;
    touched_ = true;
    // The operation's header is what the length holds beyond the in header
    // and the payload.
    if (length < kInHeaderSize + payload_length || length - kInHeaderSize - payload_length > kOpSize ||
        payload_length > port_->payload_size) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring request of %u bytes with a payload of %u is malformed", length,
               payload_length);
        put_error(EIO);
        return;
    }
    if (!port_->begin_service()) {
        put_error(ENOTCONN); // its session ends: nothing of it may be touched now
        return;
    }
    const std::size_t op_size = length - kInHeaderSize - payload_length;
    std::uint8_t* request;
    if (payload_length <= kCopyLimit) {
        request = copy_area();
        std::memcpy(request + kInHeaderSize + op_size, payload(), payload_length);
    } else {
        request = payload() - kInHeaderSize - op_size;
    }
    std::memcpy(request, h + kInOutOffset, kInHeaderSize);
    std::memcpy(request + kInHeaderSize, h + kOpOffset, op_size);
    fuse_buf buf{};
    buf.size = length;
    buf.mem = request;
    t_serving = this;
    fuse_session_process_buf(port_->session, &buf);
    t_serving = nullptr;
    port_->end_service();
    if (!answered_) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring request %u went unanswered", qx_get_le32(h + kInOutOffset + 4));
        put_error(EIO);
    }
}

void RingEntry::trim()
{
    if (block_ != nullptr && touched_)
        ::madvise(block_, block_size_, MADV_DONTNEED);
    touched_ = false;
}

bool RingEntry::take_answer(std::span<const iovec> reply)
{
    std::size_t total = 0;
    for (const iovec& part : reply)
        total += part.iov_len;
    if (total - kOutHeaderSize > port_->payload_size) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE answer of %zu bytes exceeds its ring entry", total);
        put_error(EIO);
        return true;
    }
    std::memcpy(header_ + kInOutOffset, reply[0].iov_base, kOutHeaderSize);
    std::size_t at = 0;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const std::size_t skip = i == 0 ? kOutHeaderSize : 0;
        const std::size_t length = reply[i].iov_len - skip;
        const auto* from = static_cast<const std::uint8_t*>(reply[i].iov_base) + skip;
        if (from != payload() + at) // data read into its room is in place
            std::memmove(payload() + at, from, length);
        at += length;
    }
    qx_put_le32(header_ + kPayloadSizeOffset, static_cast<std::uint32_t>(at));
    answered_ = true;
    return true;
}

bool ring_serving()
{
    return t_serving != nullptr && !t_serving->answered_;
}

bool ring_route_reply(std::span<const iovec> reply)
{
    RingEntry* e = t_serving;
    if (e == nullptr || e->answered_ || reply.empty() || reply[0].iov_len < kOutHeaderSize)
        return false;
    const auto* out = static_cast<const std::uint8_t*>(reply[0].iov_base);
    if (qx_get_le64(out + 8) != e->unique_)
        return false; // a notification, or another request's answer
    return e->take_answer(reply);
}

std::uint8_t* ring_answer_room(std::size_t size)
{
    RingEntry* e = t_serving;
    if (e == nullptr || e->answered_ || size > e->port_->payload_size)
        return nullptr;
    return e->payload();
}

} // namespace talvek::vfs2cp
