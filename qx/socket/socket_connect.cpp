// Connect with a time-out: a non-blocking connect waited for with poll on
// the calling thread. Cancel and destroy wake the wait by shutting the
// connecting descriptor down; a connect that gives up closes its descriptor,
// so a late answer from the peer is simply dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "qx/qx_log.h"
#include "socket_internal.h"

using namespace qx_socket_detail;

namespace {

// Our own deadline, told apart from the system's ETIMEDOUT.
constexpr int kDeadlinePassed = -1;

// Waits for the connect on `fd` to finish; 0 when connected, else an errno
// or kDeadlinePassed.
int wait_connected(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return kDeadlinePassed;
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (ready == 0)
            continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return errno;
        if (error != 0)
            return error;
        // Writable without an error; a connect woken by shutdown is not connected.
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            return errno == ENOTCONN ? ECONNABORTED : errno;
        return 0;
    }
}

} // namespace

qx_result qx_socket_connect(qx_socket* socket, std::uint32_t ipv4, std::uint16_t port)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::chrono::milliseconds timeout{};
    int fd = -1;
    {
        std::lock_guard guard(socket->lock);
        if (socket->state == QX_SOCKET_CANCELLED)
            return qx_error(QX_CODE_CANCELLED);
        if (socket->state != QX_SOCKET_DISCONNECTED) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot connect not disconnected or server socket.");
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
        qx_result result = timeout_of(&socket->connect_timeout, &timeout);
        if (qx_failed(result))
            return result;
        result = create_system_socket(true, &fd);
        if (qx_failed(result))
            return result;
        // A descriptor left from an earlier connection is replaced.
        close_descriptor(socket->fd);
        socket->fd = -1;
        socket->ipv4 = ipv4;
        socket->port = port;
        socket->connecting_fd = fd;
        socket->state = QX_SOCKET_CONNECTING;
        add_reference(socket);
    }
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "Accepted connect request for %_k:%u", ipv4,
           static_cast<unsigned>(port));

    Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ipv4);
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "Waiting for socket connection...");
            error = wait_connected(fd, deadline);
        }
    }

    qx_result result = qx_success();
    {
        std::lock_guard guard(socket->lock);
        socket->connecting_fd = -1;
        if (socket->state == QX_SOCKET_CANCELLED) {
            close_descriptor(fd);
            result = qx_error(QX_CODE_CANCELLED);
        } else if (error == 0) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "connect() succeeded.");
            socket->fd = fd;
            socket->state = QX_SOCKET_CONNECTED;
        } else {
            close_descriptor(fd);
            if (error == kDeadlinePassed) {
                QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_WARNING,
                       "Socket connect timeout detected after %u milliseconds.",
                       static_cast<unsigned>(timeout.count()));
                result = qx_error(QX_CODE_TIMEOUT);
            } else {
                result = qx_errno_failure(error);
            }
            socket->state = QX_SOCKET_DISCONNECTED; // may connect again
        }
        socket->wake.notify_all();
    }
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "Connect end. Result is %_r (%_z)", &result, &result);
    count(Counter::ConnectsFinished);
    release_reference(socket);
    return result;
}
