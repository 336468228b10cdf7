// Plain TCP for the baselines of network benchmarks.
#include "plain_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "loopback.h"

namespace talvek::testing::net {

// Moves whole buffers over blocking sockets and runs a thread-per-connection server on top of
// them. start_plain_server accepts on one detached thread and gives each connection another, which
// calls the handler until it answers false and then closes the descriptor. echo_length_prefixed
// fits as such a handler, built from read_all and write_all. These calls have no time-out: a
// silent peer holds its thread.
bool read_all(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* buffer, std::size_t size)
{
    auto* p = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void set_no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool echo_length_prefixed(int fd, std::vector<std::uint8_t>& buffer)
{
    std::uint32_t size = 0;
    if (!read_all(fd, &size, 4))
        return false;
    // The prefix goes back exactly as received, with no byte order change: a size of 5 gives a
    // 9-byte reply. Widening before the addition keeps a size near the 32-bit limit from wrapping.
    buffer.resize(4 + std::size_t{size});
    std::memcpy(buffer.data(), &size, 4);
    return read_all(fd, buffer.data() + 4, size) && write_all(fd, buffer.data(), buffer.size());
}

std::uint16_t start_plain_server(PlainHandler handler, int backlog)
{
    // Held by the accepting thread, which serves until the process ends.
    auto listener = std::make_shared<TcpListener>(0, 0, backlog);
    if (!listener->valid())
        return 0;
    std::thread([listener, handler = std::move(handler)] {
        for (;;) {
            int fd = accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call or a connection dropped before it was accepted says nothing
                // about the listener, so accepting goes on.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            set_no_delay(fd);
            // The thread has its own copy of the handler and its own buffer, so connections share
            // only what the handler itself refers to.
            std::thread([fd, handler] {
                std::vector<std::uint8_t> buffer;
                while (handler(fd, buffer)) {
                }
                close(fd);
            }).detach();
        }
    }).detach();
    return listener->port();
}

} // namespace talvek::testing::net
