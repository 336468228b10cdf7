// The test client of kova's mount control socket.
#include "kova_testing/kova_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "qx/qx_le.h"

namespace talvek::kova::testing {

qx_result send_raw(std::span<const std::uint8_t> bytes, std::uint32_t* error)
{
    const std::string path = talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return qx_errno_failure(errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        close(fd);
        return qx_errno_failure(e);
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // kova may answer before it has read everything
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::uint8_t reply[4];
    std::size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got != sizeof reply)
        return qx_errno_failure(ECONNRESET);
    *error = qx_get_le32(reply);
    return qx_success();
}

qx_result send_request(const kova_mount_request& request, std::uint32_t* error)
{
    std::vector<std::uint8_t> bytes;
    qx_result r = kova_mount_request_encode(request, &bytes);
    return qx_failed(r) ? r : send_raw(bytes, error);
}

qx_result pool_request(const vpcore_pool_outline& outline, const std::string& mount_point,
                       const std::string& source, std::uint32_t operation, kova_mount_request* out)
{
    out->operation = operation;
    out->pool_guid = outline.pool_guid;
    out->has_source = !source.empty();
    out->source = source;
    out->mount_point = mount_point;
    return vpcore_descriptor_build(outline, &out->descriptor);
}

} // namespace talvek::kova::testing
