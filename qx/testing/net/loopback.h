// Loopback helpers for network tests and benchmarks: a free port, one raw
// TCP end that reads and writes bytes itself, a raw listener, and a
// listener whose backlog is full (it stands in for a host that does not
// answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace talvek::testing::net {

inline constexpr std::uint32_t kLoopback = 0x7F000001;

// A port on 127.0.0.1 that nothing listens on right now (the system picks it).
std::uint16_t free_port();

// A TALVEK_PORT_OFFSET for this test process: it moves the system's ports
// (8106, 8555-8557) into 10000-19999, below free_port's range and the
// ephemeral range. Each process holds its block of five offsets (a lock file
// under /tmp/talvek-test-ports) and passes over blocks whose ports are taken,
// so tests running beside each other do not meet. `slot` (0-4) tells apart
// the offsets one process needs.
int port_offset_for_this_process(int slot = 0);

// One end of a raw TCP connection; closed when the object goes.
class TcpConnection {
  public:
    explicit TcpConnection(int fd = -1) : fd_(fd) {}
    TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    ~TcpConnection() { close_now(); }
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // A blocking connection to 127.0.0.1:port; invalid when refused.
    // `receive_buffer` > 0 sets SO_RCVBUF before connecting; `local_port` > 0
    // binds the caller's end to that port first.
    static TcpConnection connect_to(std::uint16_t port, int receive_buffer = 0, std::uint16_t local_port = 0);

    // Writes every byte; false when the connection fails or takes nothing
    // for `timeout` (a peer that stopped reading).
    bool write_all(const std::vector<std::uint8_t>& bytes,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool write_all(const void* bytes, std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads exactly `count` bytes; false on end of stream or time-out.
    bool read_exact(std::uint8_t* out, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closed (or reset) the connection within the time;
    // what arrives meanwhile is read and dropped.
    bool closed_within(std::chrono::milliseconds timeout);
    // True when the peer reset the connection within the time, seen without
    // reading anything (an orderly end would wait behind unread data).
    bool reset_within(std::chrono::milliseconds timeout);
    void set_receive_buffer(int size);
    // Small writes leave at once (no coalescing).
    void set_no_delay();
    // The local port of the connection (0 when it has none).
    std::uint16_t local_port() const;
    // Closes with a reset, as a crashed peer would look.
    void reset_now();
    void close_now();

  private:
    int fd_;
};

// A raw listener on 127.0.0.1 at a port the system chooses (or a given one).
class TcpListener {
  public:
    explicit TcpListener(std::uint16_t port = 0, int receive_buffer = 0, int backlog = 16);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    bool valid() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // The next connection, or an invalid one when none comes in time.
    TcpConnection accept_one(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listener with backlog 0 and queued, never accepted connections: further
// SYNs are dropped, so a connect to it hangs until its time-out.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    std::uint16_t port() const { return listener_.port(); }

  private:
    TcpListener listener_{0, 0, 0};
    std::vector<int> fillers_;
};

} // namespace talvek::testing::net
