// Mounting and remounting a pool: a request on the pool file system's mount
// control socket, answered as mount(2) would answer.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kova/kova_mount_request.h"
#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vplib/vp_pool_descriptor.h"

namespace {

// A mount answers once its session serves; a stuck process must not hold
// the caller for ever.
constexpr int kReplyTimeoutSeconds = 60;

// realpath with a null buffer returns memory from malloc, so the owning pointer must release it
// with free; the default delete would not match.
struct FreeDeleter {
    void operator()(char* p) const { ::free(p); }
};

// Sends one request and reads the u32 errno the pool file system answers.
qx_result exchange(const std::vector<std::uint8_t>& request, std::uint32_t* error)
{
    const std::string path = talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below also writes the final NUL, so a path as long as sun_path itself is refused:
    // with Linux's 108 bytes, 107 characters fit and 108 do not.
    if (path.size() >= sizeof address.sun_path)
        return qx_errno_failure(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return qx_errno_failure(errno);
    // The limit applies to each blocked call, not to the exchange as a whole. A recv that runs out
    // of time fails with EAGAIN, which ends the read loop and comes out as ECONNRESET.
    const timeval limit{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return qx_errno_failure(e);
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
        // process before the answer is read.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a refused request is answered before it is read whole
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::uint8_t reply[4];
    std::size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != sizeof reply)
        return qx_errno_failure(ECONNRESET);
    *error = qx_get_le32(reply);
    // Success here means that an answer arrived; the mount itself may still have failed, which
    // *error tells.
    return qx_success();
}

// The real path of the mount point; a missing one is made (0755) first.
qx_result resolve_mount_point(const char* mount_point, std::string* out)
{
    std::unique_ptr<char, FreeDeleter> real(::realpath(mount_point, nullptr));
    // mkdir makes just the last component, so a missing parent still fails. EEXIST is let through
    // because another process may have made the directory meanwhile; a dangling link also gets
    // that far, and the second realpath then reports it.
    if (!real && errno == ENOENT) {
        if (::mkdir(mount_point, 0755) != 0 && errno != EEXIST) {
            qx_result r = qx_errno_failure(errno);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Cannot create \"%s\" directory. Result is %_r (%_z)",
                   mount_point, &r, &r);
            return r;
        }
        real.reset(::realpath(mount_point, nullptr));
    }
    if (!real) {
        const int e = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Failed to transform mount path \"%s\" to real mount path Result is %d", mount_point, e);
        return qx_errno_failure(e);
    }
    *out = real.get();
    return qx_success();
}

} // namespace

// The mount point is resolved before the request is built, so a directory it had to make stays
// even when the mount is then refused. source may be null; the other pointers may not.
qx_result qx_fs_mount(const qx_char* type, const qx_char* source, const qx_char* mount_point,
                      std::uint32_t flags, const QXGUID* pool, std::uint32_t descriptor_size,
                      const std::uint8_t* descriptor)
{
    if (type == nullptr || mount_point == nullptr || pool == nullptr || descriptor == nullptr)
        return qx_errno_failure(EFAULT);
    if (std::strcmp(type, VP_POOL_FS_TYPE) != 0)
        return qx_errno_failure(ENODEV);
    kova_mount_request request;
    qx_result r = resolve_mount_point(mount_point, &request.mount_point);
    if (qx_failed(r))
        return r;
    request.operation =
        (flags & VP_MOUNT_UPDATE) != 0 ? KOVA_MOUNT_OPERATION_REMOUNT : KOVA_MOUNT_OPERATION_MOUNT;
    request.flags = (flags & VP_MOUNT_RDONLY) != 0 ? KOVA_MOUNT_FLAG_READ_ONLY : 0;
    request.pool_guid = *pool;
    request.has_source = source != nullptr;
    if (source != nullptr)
        request.source = source;
    request.descriptor.assign(descriptor, descriptor + descriptor_size);
    std::vector<std::uint8_t> bytes;
    r = kova_mount_request_encode(request, &bytes);
    std::uint32_t error = 0;
    // An encoding failure becomes EINVAL whatever its own code, an exchange failure keeps its
    // result, and a non-zero answer is converted as an errno, so 16 comes back as EBUSY.
    if (qx_failed(r))
        r = qx_errno_failure(EINVAL);
    else if (r = exchange(bytes, &error); !qx_failed(r) && error != 0)
        r = qx_errno_failure(static_cast<int>(error));
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Failed to mount %s filesystem Result is %_r (%_z)", type, &r,
               &r);
    return r;
}
