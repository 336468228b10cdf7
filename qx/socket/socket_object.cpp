// Socket objects: creation, references, cancel and time-outs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"
#include "socket_internal.h"

namespace qx_socket_detail {

namespace {

// The message doubles as the log format and receives the result twice, so it must contain exactly
// the two placeholders %_r and %_z.
qx_result set_option(int fd, int level, int name, const void* value, socklen_t size, const char* message)
{
    if (setsockopt(fd, level, name, value, size) == 0)
        return qx_success();
    qx_result result = qx_errno_failure(errno);
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, message, &result, &result);
    return result;
}

} // namespace

// Sets the options one after another; the first failure skips the rest and closes the descriptor.
// *out_fd is written only when all of them took effect, so a caller has nothing to close after an
// error.
qx_result create_system_socket(bool non_blocking, int* out_fd)
{
    // Both flags are set as the socket is created, which leaves no moment in which another
    // thread's fork and exec could inherit the descriptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
    if (fd < 0) {
        qx_result result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot create socket. Result is %_r (%_z)", &result,
               &result);
        return result;
    }
    // Closing resets the connection; short request-reply exchanges go out at once.
    linger close_timeout{1, 0};
    int on = 1;
    qx_result result = set_option(fd, SOL_SOCKET, SO_LINGER, &close_timeout, sizeof close_timeout,
                                  "Cannot set socket close timeout. Result is %_r (%_z)");
    if (qx_succeeded(result))
        result = set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on,
                            "Cannot make socket reusable. Result is %_r (%_z)");
    if (qx_succeeded(result))
        result = set_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on,
                            "Cannot set socket no-delay flag. Result is %_r (%_z)");
    if (qx_failed(result)) {
        close_descriptor(fd);
        return result;
    }
    *out_fd = fd;
    return result;
}

// Accepts -1 and does nothing, so callers can pass a field that may hold no descriptor. EINTR is
// not retried: Linux has already freed the number by then, and a second close could hit a
// descriptor another thread has just opened.
void close_descriptor(int fd)
{
    if (fd >= 0 && close(fd) != 0 && errno != EINTR) {
        qx_result result = qx_errno_failure(errno);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot close socket. Result is %_r (%_z)", &result, &result);
    }
}

// The allocation runs inside the guard so that a lack of memory comes back as a result. The
// reference the object starts with belongs to the caller and is given back through
// qx_socket_destroy.
qx_result make_socket(std::uint32_t state, qx_socket** out)
{
    std::unique_ptr<qx_socket> socket;
    if (qx_result result = qx_guard_allocation([&] { socket = std::make_unique<qx_socket>(); });
        qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
               "Cannot allocate memory for socket structure. Result is %_r (%_z)", &result, &result);
        return result;
    }
    qx_time_setMilliseconds(&socket->connect_timeout, QX_SOCKET_DEFAULT_TIMEOUT_MS);
    qx_time_setMilliseconds(&socket->send_timeout, QX_SOCKET_DEFAULT_TIMEOUT_MS);
    qx_time_setMilliseconds(&socket->receive_timeout, QX_SOCKET_DEFAULT_TIMEOUT_MS);
    socket->state = state;
    *out = socket.release();
    return qx_success();
}

void add_reference(qx_socket* socket)
{
    // A plain increment is enough under the lock, which also keeps a destroy from dropping the
    // last reference at the same moment.
    ++socket->references; // the caller holds the lock
}

// Takes the lock itself, so it must be called without it. With an accept blocked, the count is 2:
// destroy lowers it to 1 and returns, then the accept wakes, lowers it to 0 and frees the object.
void release_reference(qx_socket* socket)
{
    {
        std::lock_guard guard(socket->lock);
        if (socket->references == 0) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Socket reference count problem detected.");
            return;
        }
        if (--socket->references > 0)
            return;
        socket->state = QX_SOCKET_CANCELLED;
    }
    // The lock had to be released first, since a locked mutex must not be destroyed. The object is
    // deleted when owner goes out of scope, after its descriptor has been read and closed.
    std::unique_ptr<qx_socket> owner(socket);
    close_descriptor(socket->fd);
}

// A result of QX_CODE_ZERO is not a failure here but a time-out of zero. Such a time-out makes a
// transfer of one byte or more answer QX_CODE_TIMEOUT before it tries the descriptor.
qx_result timeout_of(const qx_time* time, std::chrono::milliseconds* out)
{
    std::uint64_t ms = 0;
    qx_result result = qx_time_getMilliseconds(time, &ms);
    if (qx_failed(result)) {
        if (!qx_is_code(result, QX_CODE_ZERO)) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot get timeout milliseconds. Result is %_r (%_z)",
                   &result, &result);
            return result;
        }
        ms = 0;
    }
    // This is 4294967295 seconds and 999 milliseconds, with 4294967295 being the largest 32-bit
    // unsigned value. One millisecond more gives QX_CODE_OVERFLOW. The limit also keeps the signed
    // cast below from turning negative.
    constexpr std::uint64_t limit = 4294967295999ull; // what the system time-outs can express
    if (ms > limit)
        return qx_error(QX_CODE_OVERFLOW);
    *out = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    return qx_success();
}

} // namespace qx_socket_detail

using namespace qx_socket_detail;

qx_result qx_socket_create(qx_socket** out_socket)
{
    return qx_socket_create_ex(QX_THREAD_CLASS_NORMAL, 0, out_socket);
}

// The first two parameters are ignored, so the values qx_socket_create passes have no effect.
qx_result qx_socket_create_ex(std::uint32_t, std::uint32_t, qx_socket** out_socket)
{
    if (out_socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return make_socket(QX_SOCKET_DISCONNECTED, out_socket);
}

// Gives up the owner's reference; the caller must not use the pointer afterwards. The object
// itself lives on until the last blocked operation has released it.
qx_result qx_socket_destroy(qx_socket* socket)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    {
        // Wake whatever still blocks on the socket (accept, connect, a
        // transfer); each holds its own reference and leaves at once.
        std::lock_guard guard(socket->lock);
        // More than one reference means an operation is in progress. The descriptors are shut down
        // and not closed, because the woken threads still use their numbers; the last release
        // closes fd.
        if (socket->references > 1) {
            socket->state = QX_SOCKET_CANCELLED;
            if (socket->connecting_fd >= 0)
                shutdown(socket->connecting_fd, SHUT_RDWR);
            if (socket->fd >= 0)
                shutdown(socket->fd, SHUT_RDWR);
            socket->wake.notify_all();
        }
    }
    // Called after the block above has released the lock, which release_reference takes again.
    release_reference(socket);
    return qx_success();
}

// Marks the socket cancelled, after which new transfers and a disconnect are refused. The
// descriptor in fd is not shut down, so a transfer already running goes on with its own copy of
// it.
qx_result qx_socket_cancel(qx_socket* socket)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    socket->state = QX_SOCKET_CANCELLED;
    // A connect in progress is woken so that it answers QX_CODE_CANCELLED now.
    if (socket->connecting_fd >= 0)
        shutdown(socket->connecting_fd, SHUT_RDWR);
    socket->wake.notify_all();
    return qx_success();
}

namespace {

// The member pointer picks which of the three time-outs to write. The value is not checked here:
// one that is out of range shows up when timeout_of converts it at the start of a transfer.
qx_result store_timeout(qx_socket* socket, qx_time qx_socket::*field, const qx_time* timeout)
{
    if (socket == nullptr || timeout == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(socket->lock);
    socket->*field = *timeout;
    return qx_success();
}

} // namespace

// A null socket skips the state check and is reported by store_timeout. The check has its own
// scope because store_timeout takes the same lock again.
qx_result qx_socket_set_connect_timeout(qx_socket* socket, const qx_time* timeout)
{
    if (socket != nullptr) {
        std::lock_guard guard(socket->lock);
        if (socket->state == QX_SOCKET_ACCEPTED || socket->state == QX_SOCKET_ACCEPTED_DISCONNECTED) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Cannot set connect timeout of not connectable socket.");
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
    }
    return store_timeout(socket, &qx_socket::connect_timeout, timeout);
}

// Takes effect with the next send; one in progress keeps the deadline computed when it began.
qx_result qx_socket_set_send_timeout(qx_socket* socket, const qx_time* timeout)
{
    return store_timeout(socket, &qx_socket::send_timeout, timeout);
}

// As with sends, a receive in progress keeps its deadline.
qx_result qx_socket_set_receive_timeout(qx_socket* socket, const qx_time* timeout)
{
    return store_timeout(socket, &qx_socket::receive_timeout, timeout);
}

// Answers 0 for a null socket. The value is a snapshot: another thread may change the state as
// soon as the lock is released.
std::uint32_t qx_socket_get_state(qx_socket* socket)
{
    if (socket == nullptr)
        return 0;
    std::lock_guard guard(socket->lock);
    return socket->state;
}
