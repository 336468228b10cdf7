// Loopback helpers for network tests and benchmarks.
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "plain_tcp.h"

namespace talvek::testing::net {

namespace {

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t port_of(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

std::uint16_t free_port()
{
    // Below the ephemeral range (32768 and up here): a port the system picks
    // for port 0 is also what it hands out for outgoing connects, so a test
    // running beside this one could take it before the caller listens.
    constexpr std::uint32_t kFirst = 20000, kCount = 12000;
    // Process id and time spread the starting points of separate processes, and the atomic counter
    // hands threads of one process different candidates. Unsigned wrap-around does no harm, since
    // the value is only used modulo kCount.
    static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(getpid()) * 7919u +
                                           static_cast<std::uint32_t>(std::time(nullptr))};
    for (std::uint32_t tries = 0; tries < kCount; ++tries) {
        // A counter of 24005 gives 20000 + 24005 % 12000 = 20005; the highest possible result is
        // 31999.
        const auto port = static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % kCount);
        TcpListener probe(port);
        if (probe.valid())
            return port;
    }
    TcpListener probe;
    return probe.port();
}

namespace {

// The system's ports moved by `offset`, each free to listen on right now.
bool system_ports_free(int offset)
{
    for (const int port : {8106, 8555, 8556, 8557}) {
        const TcpListener probe(static_cast<std::uint16_t>(port + offset));
        if (!probe.valid())
            return false;
    }
    return true;
}

// A block of five offsets held for this process's life: a lock file per block
// keeps two test processes whose process ids meet in the block formula apart,
// and a probe passes over blocks whose ports something else holds.
int reserved_offset_block()
{
    constexpr int kBlocks = 1800;
    const char* folder = "/tmp/talvek-test-ports";
    (void)mkdir(folder, 01777);
    const int start = static_cast<int>(getpid() % kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        // Process id 4321 starts at block 721, so base is 2000 + 721 * 5 = 5605 and the block
        // covers offsets 5605 to 5609. The last block starts at 10995, which keeps the highest
        // port at 8557 + 10999 = 19556.
        const int base = 2000 + ((start + i) % kBlocks) * 5;
        const std::string lock = std::string(folder) + "/" + std::to_string(base);
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // LOCK_NB makes a block held elsewhere fail at once, so the search moves on instead of
        // waiting. The ports are probed only once the lock is held.
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        for (int slot = 0; free && slot < 5; ++slot)
            free = system_ports_free(base + slot);
        if (free)
            return base; // the descriptor stays open: the lock is the process's
        // Closing drops the lock, so a block rejected for a busy port is not kept from other
        // processes.
        close(fd);
    }
    return 2000 + start * 5;
}

} // namespace

int port_offset_for_this_process(int slot)
{
    // The static runs the search once, on the first call, and later calls share its block: with
    // base 5605, slot 3 gives 5608.
    static const int base = reserved_offset_block();
    return base + slot;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    // The swap hands the old descriptor to `other`, whose destructor closes it; self-assignment
    // changes nothing.
    std::swap(fd_, other.fd_);
    return *this;
}

TcpConnection TcpConnection::connect_to(std::uint16_t port, int receive_buffer, std::uint16_t local_port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return TcpConnection();
    // This has to come before connect, because TCP settles the window scale in the handshake.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (local_port != 0) {
        int one = 1;
        // Lets bind take a local port that an earlier connection still holds in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in local = loopback_address(local_port);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return TcpConnection();
        }
    }
    sockaddr_in address = loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return TcpConnection();
    }
    return TcpConnection(fd);
}

bool TcpConnection::write_all(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout)
{
    return write_all(bytes.data(), bytes.size(), timeout);
}

bool TcpConnection::write_all(const void* bytes, std::size_t count, std::chrono::milliseconds timeout)
{
    auto* at = static_cast<const std::uint8_t*>(bytes);
    std::size_t done = 0;
    while (done < count) {
        // MSG_DONTWAIT turns a full send buffer into EAGAIN even on a blocking socket, so the
        // waiting happens in the poll below, under the time-out. MSG_NOSIGNAL makes a closed peer
        // an error rather than a SIGPIPE.
        ssize_t n = send(fd_, at + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        pollfd entry{fd_, POLLOUT, 0};
        // The time-out starts afresh at each wait, so it limits a stall and not the whole write:
        // with 10 s, a peer that takes some bytes every 9 s keeps the call going. After EINTR the
        // send is simply repeated.
        if (errno == EAGAIN && poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
    }
    return true;
}

bool TcpConnection::read_exact(std::uint8_t* out, std::size_t count, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole read, unlike write_all, so a trickle of bytes does not extend
    // it. On false, the bytes that did arrive are already in `out` and gone from the socket.
    auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = recv(fd_, out + done, count - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpConnection::closed_within(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    std::uint8_t scratch[65536];
    while (Clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        // Short waits of 50 ms bring the loop back to its deadline check. Data has to be drained,
        // since the end of the stream is only seen after the bytes queued before it.
        if (poll(&entry, 1, 50) <= 0)
            continue;
        if (recv(fd_, scratch, sizeof scratch, 0) <= 0)
            return true;
    }
    return false;
}

bool TcpConnection::reset_within(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // No events are requested because poll reports POLLERR and POLLHUP regardless. Asking for
        // POLLIN would make it return at once for as long as unread data waits.
        pollfd entry{fd_, 0, 0};
        if (poll(&entry, 1, 50) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0)
            return true;
    }
    return false;
}

void TcpConnection::set_receive_buffer(int size)
{
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void TcpConnection::set_no_delay()
{
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // argument.
    net::set_no_delay(fd_);
}

std::uint16_t TcpConnection::local_port() const
{
    return port_of(fd_);
}

void TcpConnection::reset_now()
{
    if (fd_ >= 0) {
        // Linger switched on with zero seconds makes close drop unsent data and send a reset
        // instead of an orderly end.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close_now();
}

void TcpConnection::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    // Forgetting the number makes a second call, or the destructor, do nothing; the system may by
    // then have given the same number to another file.
    fd_ = -1;
}

TcpListener::TcpListener(std::uint16_t port, int receive_buffer, int backlog)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that accepted connections inherit the size.
    if (receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address = loopback_address(port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, backlog) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // Asked of the socket, since port 0 lets the system choose. It stays 0 when any step above
    // failed.
    port_ = port_of(fd_);
}

TcpListener::~TcpListener()
{
    if (fd_ >= 0)
        close(fd_);
}

TcpConnection TcpListener::accept_one(std::chrono::milliseconds timeout)
{
    pollfd entry{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return TcpConnection();
    return TcpConnection(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

FullBacklogListener::FullBacklogListener()
{
    sockaddr_in address = loopback_address(listener_.port());
    // Fillers, so the accept queue is full whatever the kernel's rounding.
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because connects beyond the full queue would otherwise hang right here.
        // Their results are ignored; an attempt still in progress serves as well.
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0)
            continue;
        connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers_.push_back(filler);
    }
    if (!fillers_.empty()) {
        // A writable socket means its handshake has finished, so the queue is occupied before a
        // test uses the port.
        pollfd entry{fillers_[0], POLLOUT, 0};
        poll(&entry, 1, 2000); // the first one is established
    }
}

FullBacklogListener::~FullBacklogListener()
{
    for (int fd : fillers_)
        close(fd);
}

} // namespace talvek::testing::net
