// Bind, listen, accept, disconnect and reset. Accept blocks without the
// socket's lock, so a disconnect from another thread (shutdown wakes a
// blocked accept on Linux) stops a listener without connecting to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "qx/internal/socket_reset.h"
#include "qx/qx_log.h"
#include "socket_internal.h"

using namespace qx_socket_detail;

// Binds a newly created system socket and installs it in the object only once the bind has
// succeeded, so a failure leaves the old descriptor and state as they were. The address comes in
// host order; port 0 lets the system choose a port, which qx_socket_get_local_port can then read.
qx_result qx_socket_bind(qx_socket* socket, std::uint16_t port, std::uint32_t ipv4)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    if (socket->state != QX_SOCKET_DISCONNECTED) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot bind not disconnected or accepted socket.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // The false argument asks for a blocking descriptor: accept relies on accept4 sleeping on it
    // until a client arrives.
    int fd = -1;
    qx_result result = create_system_socket(false, &fd);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot create socket Result is %_r (%_z)", &result, &result);
        return result;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Network order puts the high byte first: port 8080 is 0x1F90 and is stored as the bytes 1F 90
    // on any machine.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ipv4);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot bind socket. Result is %_r (%_z)", &result, &result);
        close_descriptor(fd);
        return result;
    }
    // Disconnect shuts a descriptor down but leaves it open in the object, so the old one has to
    // be closed before its number is overwritten. A first bind passes -1, which close_descriptor
    // ignores.
    close_descriptor(socket->fd); // left from an earlier connection
    socket->fd = fd;
    socket->state = QX_SOCKET_BOUND;
    return result;
}

// Works from the bound state alone. When the system refuses, the state stays bound, so the caller
// may try again.
qx_result qx_socket_listen(qx_socket* socket)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    if (socket->state != QX_SOCKET_BOUND) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot listen on not bound socket.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (listen(socket->fd, QX_SOCKET_BACKLOG) != 0) {
        qx_result result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot listen on socket. Result is %_r (%_z)", &result,
               &result);
        return result;
    }
    socket->state = QX_SOCKET_LISTENING;
    return qx_success();
}

// Blocks until a client connects, then wraps the new descriptor in an object of its own that the
// caller must destroy. *out_socket is written on success only.
qx_result qx_socket_accept(qx_socket* socket, qx_socket** out_socket)
{
    if (socket == nullptr || out_socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int listen_fd = -1;
    {
        std::lock_guard guard(socket->lock);
        if (socket->state != QX_SOCKET_LISTENING) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot accept on not listened socket.");
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
        // Copied under the lock because accept4 runs after the lock is released; the number stays
        // valid through the reference taken next.
        listen_fd = socket->fd;
        add_reference(socket); // the descriptor stays open while we block on it
    }
    int fd = -1;
    // A signal, or a client that gave up before being accepted, says nothing about the listener,
    // so both go round again. A shutdown gives another error and ends the loop.
    do {
        // On Linux the new descriptor does not inherit the listener's flags, so close-on-exec and
        // non-blocking are asked for here.
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    // Saved first, as releasing the reference may close descriptors and log, and either can
    // overwrite errno.
    int error = fd < 0 ? errno : 0;
    release_reference(socket);
    if (fd < 0) {
        qx_result result = qx_errno_failure(error);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot accept connection from socket. Result is %_r (%_z)",
               &result, &result);
        return result;
    }
    // The no-delay option isn't inherited from create_system_socket by contract, so it is set
    // again. A failure is logged and the connection kept, since it only affects how soon small
    // writes leave.
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        qx_result result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot set socket no-delay flag. Result is %_r (%_z)",
               &result, &result);
    }
    // Until the object exists the descriptor belongs to this function, which therefore closes it
    // itself when the object cannot be made.
    qx_socket* accepted = nullptr;
    qx_result result = make_socket(QX_SOCKET_ACCEPTED, &accepted);
    if (qx_failed(result)) {
        shutdown(fd, SHUT_RDWR);
        close_descriptor(fd);
        return result;
    }
    // Written without the lock: no other thread knows the object before *out_socket is set.
    accepted->fd = fd;
    *out_socket = accepted;
    return result;
}

// Ends the connection or the listening but keeps the descriptor open, so that a thread still using
// it cannot hit a number the system has handed out again. A later bind or the last release closes
// it.
qx_result qx_socket_disconnect(qx_socket* socket)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    std::uint32_t state = socket->state;
    if (state == QX_SOCKET_CONNECTING || state == QX_SOCKET_CANCELLED) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
               "Cannot disconnect not connected nor accepted socket. state is %u", state);
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // EINVAL and ENOTCONN mean there was no connection to shut down, as on a socket that is merely
    // bound, and count as success. Another error leaves the state unchanged.
    if (socket->fd >= 0 && shutdown(socket->fd, SHUT_RDWR) != 0 && errno != EINVAL && errno != ENOTCONN) {
        qx_result result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot disconnect socket. Result is %_r (%_z)", &result,
               &result);
        return result;
    }
    socket->state = state == QX_SOCKET_ACCEPTED ? QX_SOCKET_ACCEPTED_DISCONNECTED : QX_SOCKET_DISCONNECTED;
    socket->wake.notify_all();
    return qx_success();
}

// Answers for accepted sockets only, and no longer once they are disconnected. Address and port
// are given in host order, and neither is written on failure.
qx_result qx_socket_get_remote_info(qx_socket* socket, std::uint32_t* ipv4, std::uint16_t* port)
{
    if (socket == nullptr || ipv4 == nullptr || port == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    if (socket->state != QX_SOCKET_ACCEPTED) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
               "Cannot get remote info on not accepted or disconnected socket.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(socket->fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        qx_result result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot get info for socket peer. Result is %_r (%_z)",
               &result, &result);
        return result;
    }
    *ipv4 = ntohl(peer.sin_addr.s_addr);
    *port = ntohs(peer.sin_port);
    return qx_success();
}

// Looks at the descriptor and not at the state, so bound, listening and connected sockets all get
// an answer.
qx_result qx_socket_get_local_port(qx_socket* socket, std::uint16_t* port)
{
    if (socket == nullptr || port == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    if (socket->fd < 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(socket->fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return qx_errno_failure(errno);
    *port = ntohs(local.sin_port);
    return qx_success();
}

qx_result qx_socket_detail::reset_now(qx_socket* socket)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    {
        // The lock covers this block only, because qx_socket_disconnect takes the same mutex,
        // which a thread cannot lock twice.
        std::lock_guard guard(socket->lock);
        if (socket->fd >= 0 &&
            (socket->state == QX_SOCKET_CONNECTED || socket->state == QX_SOCKET_ACCEPTED)) {
            // Dissolving the association sends a reset and drops the send
            // queue; the descriptor stays ours. Called as the system call
            // itself: a thread sanitizer takes a connect for a descriptor
            // made anew, racing with the sends that may still run on it,
            // which the kernel orders.
            sockaddr unspecified{};
            // Connecting to AF_UNSPEC is how Linux undoes a TCP connection. The shutdown in
            // qx_socket_disconnect then finds the socket unconnected, an error it tolerates. If
            // this call fails, that shutdown still ends the connection in the ordinary way.
            unspecified.sa_family = AF_UNSPEC;
            if (syscall(SYS_connect, socket->fd, &unspecified, sizeof unspecified) != 0)
                QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_WARNING, "Cannot reset connection, errno = %d", errno);
        }
    }
    return qx_socket_disconnect(socket);
}
