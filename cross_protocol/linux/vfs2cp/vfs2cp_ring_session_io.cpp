// The ring road's part of the session's I/O hook (see vfs2cp_ring_session_io.h).
#include "vfs2cp_ring_session_io.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_fuse_wire.h"

namespace talvek::vfs2cp {
namespace {

constexpr std::uint32_t kMaxPages = 1u << 22;   // flags: max_pages is read
constexpr std::uint32_t kOverIoUring = 1u << 9; // flags2 (bit 41 of the flags)
using fuse_wire::kInHeaderSize;
using fuse_wire::kInitExt;
using fuse_wire::kOutHeaderSize;
constexpr std::uint32_t kOpcodeInit = fuse_wire::kOpInit;
constexpr std::size_t kInitInFlags = kInHeaderSize + fuse_wire::kInitInFlags;
constexpr std::size_t kInitInFlags2 = kInHeaderSize + fuse_wire::kInitInFlags2;
constexpr std::size_t kInitOutFlags = kOutHeaderSize + fuse_wire::kInitOutFlags;
constexpr std::size_t kInitOutMaxWrite = kOutHeaderSize + fuse_wire::kInitOutMaxWrite;
constexpr std::size_t kInitOutMaxPages = kOutHeaderSize + fuse_wire::kInitOutMaxPages;
constexpr std::size_t kInitOutFlags2 = kOutHeaderSize + fuse_wire::kInitOutFlags2;
constexpr std::size_t kInitOutSize = fuse_wire::kInitOutSize;
constexpr std::size_t kMinReadBuffer = 8192; // the kernel's least request buffer
constexpr std::size_t kDefaultMaxPages = 32; // the kernel's pages a request without max_pages

std::size_t size_of(std::span<const iovec> parts)
{
    std::size_t total = 0;
    for (const iovec& part : parts)
        total += part.iov_len;
    return total;
}

// Notes an INIT whose kernel offers rings, when kova chose them.
void note_init(qx_vfs2cp_fs_mount* m, const std::uint8_t* request, std::size_t length)
{
    if (length < kInitInFlags2 + 4 || qx_get_le32(request + 4) != kOpcodeInit)
        return;
    const std::uint32_t flags = qx_get_le32(request + kInitInFlags);
    const bool offered =
        (flags & kInitExt) != 0 && (qx_get_le32(request + kInitInFlags2) & kOverIoUring) != 0;
    auto* reg = registration();
    if (offered && reg != nullptr && reg->ring_chosen)
        m->ring.init_unique = qx_get_le64(request + 8);
}

// The payload buffer every ring entry needs for the limits INIT answered.
std::size_t payload_size_of(const std::uint8_t* answer)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t pages = kDefaultMaxPages;
    if ((qx_get_le32(answer + kInitOutFlags) & kMaxPages) != 0)
        pages = std::max<std::size_t>(pages, qx_get_le16(answer + kInitOutMaxPages));
    return std::max({kMinReadBuffer, std::size_t{qx_get_le32(answer + kInitOutMaxWrite)}, pages * page});
}

// Sends libfuse's INIT answer asking for rings, then starts their threads:
// the kernel takes ring registrations once INIT is done.
ssize_t answer_init(qx_vfs2cp_fs_mount* m, int fd, std::span<const iovec> reply)
{
    std::array<std::uint8_t, kOutHeaderSize + kInitOutSize> answer{};
    if (size_of(reply) != answer.size())
        return ::writev(fd, reply.data(), static_cast<int>(reply.size()));
    std::size_t at = 0;
    for (const iovec& part : reply) {
        std::memcpy(answer.data() + at, part.iov_base, part.iov_len);
        at += part.iov_len;
    }
    if (qx_get_le32(answer.data() + 4) != 0) // an error answer: nothing to ask
        return ::write(fd, answer.data(), answer.size());
    qx_put_le32(answer.data() + kInitOutFlags, qx_get_le32(answer.data() + kInitOutFlags) | kInitExt);
    qx_put_le32(answer.data() + kInitOutFlags2, qx_get_le32(answer.data() + kInitOutFlags2) | kOverIoUring);
    const ssize_t written = ::write(fd, answer.data(), answer.size());
    if (written == static_cast<ssize_t>(answer.size())) {
        const int saved = errno;
        m->ring.transport =
            RingTransport::start(m->session, fuse_session_fd(m->session), payload_size_of(answer.data()));
        errno = saved;
    }
    return written;
}

} // namespace

void note_ring_offer(qx_vfs2cp_fs_mount* m, std::span<const std::uint8_t> request)
{
    note_init(m, request.data(), request.size());
}

bool write_ring_reply(qx_vfs2cp_fs_mount* m, int fd, std::span<const iovec> reply, ssize_t* written)
{
    if (RingTransport::route_reply(reply)) {
        *written = static_cast<ssize_t>(size_of(reply));
        return true;
    }
    const std::uint64_t init = m->ring.init_unique.load();
    if (init != 0 && !reply.empty() && reply[0].iov_len >= kOutHeaderSize &&
        qx_get_le64(static_cast<const std::uint8_t*>(reply[0].iov_base) + 8) == init) {
        m->ring.init_unique = 0;
        *written = answer_init(m, fd, reply);
        return true;
    }
    return false;
}

// A spliced answer (a read's data) of a ring request is read back from the
// pipe into its entry; others go on to /dev/fuse as spliced.
ssize_t splice_ring_answer(int fdin, off_t* offin, int fdout, off_t* offout, std::size_t len,
                           unsigned int flags, void*)
{
    if (!RingTransport::serving())
        return ::splice(fdin, offin, fdout, offout, len, flags);
    thread_local std::vector<std::uint8_t> bytes;
    if (bytes.size() < len)
        bytes.resize(len);
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fdin, bytes.data() + got, len - got);
        if (n <= 0)
            return n < 0 ? -1 : static_cast<ssize_t>(got);
        got += static_cast<std::size_t>(n);
    }
    const iovec whole{bytes.data(), len};
    if (RingTransport::route_reply({&whole, 1}))
        return static_cast<ssize_t>(len);
    return ::write(fdout, bytes.data(), len);
}

bool ring_road_chosen()
{
    auto* reg = registration();
    return reg != nullptr && reg->ring_chosen;
}

} // namespace talvek::vfs2cp
