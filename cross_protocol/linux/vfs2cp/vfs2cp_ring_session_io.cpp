// The ring road's part of the session's I/O hook (see vfs2cp_ring_session_io.h).
#include "vfs2cp_ring_session_io.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_fuse_wire.h"
#include "vfs2cp_ring_entry.h"
#include "vfs2cp_ring_hub.h"

namespace talvek::vfs2cp {
namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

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

// Notes an INIT whose kernel offers rings, when the road was chosen, and
// logs the road the session takes.
void note_init(qx_vfs2cp_fs_mount* m, const std::uint8_t* request, std::size_t length)
{
    if (length < kInitInFlags2 + 4 || qx_get_le32(request + 4) != kOpcodeInit)
        return;
    const std::uint32_t flags = qx_get_le32(request + kInitInFlags);
    const bool offered =
        (flags & kInitExt) != 0 && (qx_get_le32(request + kInitInFlags2) & kOverIoUring) != 0;
    if (offered && m->ring.chosen) {
        m->ring.init_unique = qx_get_le64(request + 8);
        return;
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "\"%s\": FUSE requests over /dev/fuse (%s)", m->mount_point.c_str(),
           !m->ring.chosen ? "chosen at the mount" : "the kernel offers no rings");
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

// Ends a session whose ring requests cannot be served: its connection is
// aborted, requests get errors, and its mount stays, answering ENOTCONN as
// after a crash of kova, which the service's recovery finds and mounts
// again. Where the abort cannot be written, a forced unmount does it, on a
// thread of its own: an unmount's last step waits for every request of the
// connection, which a ring thread that calls this may still hold.
void end_session_loudly(qx_vfs2cp_fs_mount* m)
{
    QX_LOG(kLog, QX_LOG_ALWAYS, "\"%s\" is unmounted: its FUSE requests over io_uring cannot be served",
           m->mount_point.c_str());
    m->ring.ended_loudly = true;
    if (abort_connection(m->connection, m->mount_point))
        return;
    try {
        std::thread([point = m->mount_point] { ::umount2(point.c_str(), MNT_FORCE | MNT_DETACH); }).detach();
    } catch (const std::system_error& e) {
        QX_LOG(kLog, QX_LOG_ERROR, "\"%s\" could not be unmounted: %s", m->mount_point.c_str(), e.what());
    }
}

// Sends libfuse's INIT answer asking for rings, then hands the session to
// the ring hub: the kernel takes ring registrations once INIT is done.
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
        m->ring.port =
            RingHub::instance().attach(m->session, fuse_session_fd(m->session),
                                       payload_size_of(answer.data()), [m] { end_session_loudly(m); });
        if (m->ring.port != nullptr) {
            QX_LOG(kLog, QX_LOG_ALWAYS, "\"%s\": FUSE requests over io_uring (%u queues)",
                   m->mount_point.c_str(), RingHub::instance().cpus());
        } else {
            // The kernel holds its requests until every queue has an entry.
            end_session_loudly(m);
        }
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
    if (ring_route_reply(reply)) {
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

void leave_ring_road(qx_vfs2cp_fs_mount* m)
{
    if (m->ring.port == nullptr)
        return;
    RingHub::instance().detach(m->ring.port);
    m->ring.port.reset();
}

} // namespace talvek::vfs2cp
