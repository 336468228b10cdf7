// The session's read and write hook: INIT's passthrough offer and answer,
// open replies marked with a backing id, and the backing id ioctls; the ring
// road (vfs2cp_ring_session_io.cpp) takes its part of the same hook. The
// kernel protocol's bytes are read and written here by offset, little-endian.
#include "vfs2cp_session_io.h"

#include <fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_fuse_wire.h"
#include "vfs2cp_ring_session_io.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

using namespace talvek::vfs2cp::fuse_wire;
constexpr std::size_t kInHeader = kInHeaderSize;
constexpr std::size_t kOutHeader = kOutHeaderSize;
constexpr std::size_t kInitOutLeast = kInitOutStackDepth + 4;
constexpr std::uint32_t kPassthroughFlags2 = 1u << (37 - 32);
// A member below the pool may be no stacked file system itself: the pool
// then stays stackable once more (an overlay over it).
constexpr std::uint32_t kStackDepth = 1;
// fuse_open_out: fh u64, open_flags u32, backing_id s32; the last bytes of
// an OPEN reply and of a CREATE reply (after the entry).
constexpr std::size_t kOpenOut = 16;
constexpr std::size_t kOpenOutFlags = 8;
constexpr std::size_t kOpenOutBackingId = 12;
constexpr std::uint32_t kOpenPassthrough = 1u << 7;

// struct fuse_backing_map: fd s32, flags u32, padding u64.
constexpr std::size_t kBackingMap = 16;
constexpr unsigned long kIocMagic = 229;
using BackingMap = std::array<std::uint8_t, kBackingMap>;
constexpr unsigned long kBackingOpen = _IOW(kIocMagic, 1, BackingMap);
constexpr unsigned long kBackingClose = _IOW(kIocMagic, 2, std::uint32_t);
static_assert(sizeof(BackingMap) == kBackingMap);
static_assert(kBackingOpen == 0x4010e501 && kBackingClose == 0x4004e502, "the kernel's numbers");

enum class Mark : std::uint8_t { none, init, open };
struct ThreadMark {
    Mark kind = Mark::none;
    std::int32_t backing_id = -1;
};
thread_local ThreadMark t_mark;

// A reply's bytes over its iovecs, reached by offset.
class ReplyBytes {
  public:
    explicit ReplyBytes(std::span<iovec> iov) : iov_(iov)
    {
        for (const iovec& v : iov_)
            size_ += v.iov_len;
    }
    std::size_t size() const { return size_; }
    std::uint32_t get32(std::size_t offset) const
    {
        std::uint8_t b[4];
        for (std::size_t i = 0; i < 4; ++i)
            b[i] = *at(offset + i);
        return qx_get_le32(b);
    }
    void put32(std::size_t offset, std::uint32_t value)
    {
        std::uint8_t b[4];
        qx_put_le32(b, value);
        for (std::size_t i = 0; i < 4; ++i)
            *at(offset + i) = b[i];
    }

  private:
    std::uint8_t* at(std::size_t offset) const
    {
        for (const iovec& v : iov_) {
            if (offset < v.iov_len)
                return static_cast<std::uint8_t*>(v.iov_base) + offset;
            offset -= v.iov_len;
        }
        return nullptr; // callers check size() first
    }
    std::span<iovec> iov_;
    std::size_t size_ = 0;
};

ssize_t read_request(int fd, void* buf, size_t size, void* userdata)
{
    const ssize_t got = ::read(fd, buf, size);
    if (got > 0) {
        auto* m = static_cast<qx_vfs2cp_fs_mount*>(userdata);
        const std::span<const std::uint8_t> request{static_cast<const std::uint8_t*>(buf),
                                                    static_cast<std::size_t>(got)};
        talvek::vfs2cp::note_request(m, request);
        talvek::vfs2cp::note_ring_offer(m, request);
    }
    return got;
}

ssize_t write_reply(int fd, iovec* iov, int count, void* userdata)
{
    auto* m = static_cast<qx_vfs2cp_fs_mount*>(userdata);
    // Amended first: a ring request's open reply and the INIT answer carry
    // the passthrough marks whichever road writes them.
    if (t_mark.kind != Mark::none && talvek::vfs2cp::amend_reply({iov, static_cast<std::size_t>(count)}))
        m->passthrough.store(true);
    ssize_t written = 0;
    if (talvek::vfs2cp::write_ring_reply(m, fd, {iov, static_cast<std::size_t>(count)}, &written))
        return written;
    return ::writev(fd, iov, count);
}

} // namespace

namespace talvek::vfs2cp {

bool passthrough_wanted()
{
    const char* value = std::getenv("TALVEK_FUSE_PASSTHROUGH");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

bool hook_session_io(fuse_session* session, int device)
{
    fuse_custom_io io{};
    io.read = read_request;
    io.writev = write_reply;
    // splice_receive stays null (libfuse splices itself); no answer is
    // spliced (a read's data is read into its answer's place).
    const int error = fuse_session_custom_io(session, &io, device);
    if (error != 0)
        QX_LOG(kLog, QX_LOG_ERROR, "The session's I/O hook was refused (%d): no passthrough.", -error);
    return error == 0;
}

void note_request(qx_vfs2cp_fs_mount* m, std::span<const std::uint8_t> request)
{
    if (request.size() < kInHeader + kInitInLeast || qx_get_le32(request.data() + kInOpcode) != kOpInit)
        return;
    const std::uint8_t* init = request.data() + kInHeader;
    const bool extended = (qx_get_le32(init + kInitInFlags) & kInitExt) != 0;
    const std::uint32_t flags2 = extended ? qx_get_le32(init + kInitInFlags2) : 0;
    // The same kernels drop a direct write's range before sending it, whether
    // or not the flag is taken.
    m->kernel_drops_before_direct_writes.store((flags2 & kDirectIoAllowMmap) != 0);
    const bool offered = (flags2 & kPassthroughFlags2) != 0;
    QX_LOG(kLog, QX_LOG_DEBUG, "\"%s\": the kernel %s passthrough%s.", m->mount_point.c_str(),
           offered ? "offers" : "does not offer", offered && !m->passthrough_allowed ? " (declined)" : "");
    if (offered && m->passthrough_allowed)
        t_mark = {Mark::init, -1};
}

bool amend_reply(std::span<iovec> reply)
{
    const ThreadMark mark = t_mark;
    t_mark = {};
    ReplyBytes bytes(reply);
    if (mark.kind == Mark::none || bytes.size() < kOutHeader || bytes.get32(kOutError) != 0)
        return false;
    if (mark.kind == Mark::init) {
        if (bytes.size() < kOutHeader + kInitOutLeast)
            return false;
        bytes.put32(kOutHeader + kInitOutFlags, bytes.get32(kOutHeader + kInitOutFlags) | kInitExt);
        bytes.put32(kOutHeader + kInitOutFlags2,
                    bytes.get32(kOutHeader + kInitOutFlags2) | kPassthroughFlags2);
        bytes.put32(kOutHeader + kInitOutStackDepth, kStackDepth);
        return true;
    }
    if (bytes.size() < kOutHeader + kOpenOut)
        return false;
    const std::size_t open_out = bytes.size() - kOpenOut;
    bytes.put32(open_out + kOpenOutFlags, bytes.get32(open_out + kOpenOutFlags) | kOpenPassthrough);
    bytes.put32(open_out + kOpenOutBackingId, static_cast<std::uint32_t>(mark.backing_id));
    return false;
}

PassthroughReply::PassthroughReply(std::int32_t backing_id)
{
    if (backing_id >= 0)
        t_mark = {Mark::open, backing_id};
}

PassthroughReply::~PassthroughReply()
{
    if (t_mark.kind == Mark::open)
        t_mark = {}; // the reply was never written (an interrupted request)
}

std::int32_t open_backing(int device, int fd)
{
    BackingMap map{};
    qx_put_le32(map.data(), static_cast<std::uint32_t>(fd));
    const int id = ::ioctl(device, kBackingOpen, map.data());
    return id >= 0 ? id : -errno;
}

void close_backing(int device, std::int32_t id)
{
    std::uint32_t value = static_cast<std::uint32_t>(id);
    if (::ioctl(device, kBackingClose, &value) != 0)
        QX_LOG(kLog, QX_LOG_DEBUG, "Closing backing id %d answered %d.", id, errno);
}

} // namespace talvek::vfs2cp
