// One request on a local Unix stream socket, either end: connect, send all,
// read all, each before one deadline, and the peer's uid. Every transfer
// waits in poll(2) only when the socket has nothing, so a peer that stalls
// costs the caller its deadline and never more. The serving loop is in
// unix_server.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace talvek {

using UnixClock = std::chrono::steady_clock;

// A transfer's answer beside 0 and the errno values: the peer closed the
// connection before the whole count went through.
inline constexpr int kUnixClosedEarly = -1;

// Room for a node's path in a Unix socket address, its NUL included.
inline constexpr std::size_t kUnixPathRoom = 108;

// The uid of the peer of a connected Unix socket (SO_PEERCRED); 0 or an errno.
int unix_peer_uid(int fd, uid_t* uid);

// A connected Unix stream socket (close-on-exec, non-blocking) and the
// deadline every transfer on it keeps. Closed when it goes.
class UnixConnection {
  public:
    UnixConnection() = default;
    // Takes over `fd`.
    UnixConnection(int fd, UnixClock::time_point deadline);
    UnixConnection(UnixConnection&& other) noexcept;
    UnixConnection& operator=(UnixConnection&& other) noexcept;
    UnixConnection(const UnixConnection&) = delete;
    UnixConnection& operator=(const UnixConnection&) = delete;
    ~UnixConnection();

    // Connects to the node at `path` before `deadline` (a server whose
    // backlog stays full answers ETIMEDOUT); 0 or an errno.
    int connect(const std::string& path, UnixClock::time_point deadline);

    // 0, an errno (ETIMEDOUT once the deadline passes, EPIPE when the peer
    // has gone) or, for reads, kUnixClosedEarly.
    int send_all(std::span<const std::uint8_t> bytes);
    int read_all(std::span<std::uint8_t> bytes);
    // Reads until `bytes` is full or the peer finishes sending; `*got` says
    // how much arrived. 0 or an errno.
    int read_until_end(std::span<std::uint8_t> bytes, std::size_t* got);
    // Tells the peer nothing more comes (shutdown of the sending side).
    void finish_sending();

    // The peer's uid from SO_PEERCRED; 0 or an errno.
    int peer_uid(uid_t* uid) const;
    // True only for a peer the kernel names as uid 0.
    bool peer_is_root() const;

    void set_deadline(UnixClock::time_point deadline) { deadline_ = deadline; }
    UnixClock::time_point deadline() const { return deadline_; }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    void close();

  private:
    int wait_for(short events) const;

    int fd_ = -1;
    UnixClock::time_point deadline_{};
};

} // namespace talvek
