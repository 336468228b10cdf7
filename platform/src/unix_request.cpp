/*
 * Carries one request over a Unix stream socket under a single deadline that spans connecting,
 * sending and reading. A UnixConnection owns its descriptor: connect or the constructor sets it,
 * moves and release hand it on, and close or the destructor ends it. Transfers try the socket
 * first and sleep in wait_for only when it would block, so the deadline is checked only then.
 * Calls return 0 or an errno value, with kUnixClosedEarly for a peer that ends too soon.
 */
#include "platform/unix_request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvek {

namespace {

// What is left of the deadline, never less than 1 µs (a zero time-out means
// "no limit" to SO_SNDTIMEO).
timeval remaining(UnixClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - UnixClock::now()).count();
    // 1.5 s left gives {1, 500000}; a deadline already past gives {0, 1}.
    left = std::max<std::int64_t>(left, 1);
    return timeval{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
}

} // namespace

UnixConnection::UnixConnection(int fd, UnixClock::time_point deadline) : fd_(fd), deadline_(deadline) {}

UnixConnection::UnixConnection(UnixConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_)
{
}

UnixConnection& UnixConnection::operator=(UnixConnection&& other) noexcept
{
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        deadline_ = other.deadline_;
    }
    return *this;
}

UnixConnection::~UnixConnection()
{
    close();
}

// The caller must close the result; this object then holds -1 and its destructor does nothing.
int UnixConnection::release()
{
    return std::exchange(fd_, -1);
}

void UnixConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Drops a connection already held before trying the new one. `fd_` is set only at the very end, so
// after a failure the object is empty.
int UnixConnection::connect(const std::string& path, UnixClock::time_point deadline)
{
    close();
    deadline_ = deadline;
    sockaddr_un address{};
    // The terminating zero needs a byte too, so a path that fills the room exactly is refused.
    if (path.size() >= kUnixPathRoom)
        return ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // A Unix connect waits for room in the server's backlog as long as the
    // send time-out allows; a non-blocking one could not wait at all.
    for (;;) {
        // Checked on each turn because `remaining` never reaches zero: repeated interruptions
        // could otherwise prolong the wait past the deadline.
        if (UnixClock::now() >= deadline) {
            ::close(fd);
            return ETIMEDOUT;
        }
        const timeval limit = remaining(deadline);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        if (errno == EINTR)
            continue;
        // connect reports an expired send time-out as EAGAIN, which callers would not recognise as
        // the deadline.
        const int error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        ::close(fd);
        return error;
    }
    // Zero lifts the limit again; from here wait_for keeps the deadline.
    const timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    fd_ = fd;
    return 0;
}

int UnixConnection::wait_for(short events) const
{
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - UnixClock::now()).count();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd entry{fd_, events, 0};
        // Capped to stay within an int: a deadline 150 s away is waited for in rounds of 60, 60
        // and 30 s.
        const int ready = poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
        // An error or hang-up also counts as ready; the caller's next send or recv reports it.
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return errno;
    }
}

int UnixConnection::send_all(std::span<const std::uint8_t> bytes)
{
    if (fd_ < 0)
        return EBADF;
    while (!bytes.empty()) {
        // A vanished peer gives EPIPE instead of a SIGPIPE that could end the process.
        // MSG_DONTWAIT keeps the call from blocking even on a descriptor handed in as blocking.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (const int error = wait_for(POLLOUT); error != 0)
            return error;
    }
    return 0;
}

// Returns 0 both when the buffer is full and when the peer ends first; `*got` tells them apart.
// After an error it still counts the bytes that arrived.
int UnixConnection::read_until_end(std::span<std::uint8_t> bytes, std::size_t* got)
{
    *got = 0;
    if (fd_ < 0)
        return EBADF;
    while (*got < bytes.size()) {
        const ssize_t n = ::recv(fd_, bytes.data() + *got, bytes.size() - *got, MSG_DONTWAIT);
        if (n > 0) {
            *got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (const int error = wait_for(POLLIN); error != 0)
            return error;
    }
    return 0;
}

int UnixConnection::read_all(std::span<std::uint8_t> bytes)
{
    std::size_t got = 0;
    if (const int error = read_until_end(bytes, &got); error != 0)
        return error;
    // Eight bytes wanted and five received before the end gives kUnixClosedEarly.
    return got == bytes.size() ? 0 : kUnixClosedEarly;
}

// Closes only the sending half: the peer reads an end of data, and its answer can still be read.
void UnixConnection::finish_sending()
{
    if (fd_ >= 0)
        shutdown(fd_, SHUT_WR);
}

static_assert(kUnixPathRoom == sizeof(sockaddr_un::sun_path));

int unix_peer_uid(int fd, uid_t* uid)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return errno;
    *uid = peer.uid;
    return 0;
}

int UnixConnection::peer_uid(uid_t* uid) const
{
    return unix_peer_uid(fd_, uid);
}

bool UnixConnection::peer_is_root() const
{
    // Starts as non-root, and a failed lookup counts as not root.
    uid_t uid = 1;
    return peer_uid(&uid) == 0 && uid == 0;
}

} // namespace talvek
