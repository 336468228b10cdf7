// Serves listening Unix nodes so that an idle or slow peer costs the others
// nothing. One thread accepts and keeps every new connection in a waiting
// room until its first byte arrives (a short deadline, then it is closed)
// and, when the server knows how to measure its requests, until the whole
// request is in; only then does a worker take it, with the transfer deadline
// set for the answer. Several workers serve at once, and each uid holds at
// most a bounded number of connections: at the bound its oldest connection
// still in the waiting room makes room, or the new one is closed. Out of
// descriptors, the oldest waiting connection of any uid that has sent
// nothing makes room the same way, so a flood of idle peers never keeps a
// caller waiting in the backlog.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/unix_request.h"

namespace talvek {

struct UnixServerOptions {
    // How long a new connection may wait before its first byte.
    std::chrono::milliseconds first_byte_deadline{2000};
    // With a request measure: how long from the accept the whole request may take.
    std::chrono::milliseconds request_deadline{10000};
    // The deadline a worker's connection starts with (the handler may move it).
    std::chrono::milliseconds transfer_deadline{10000};
    // The largest request the waiting room gathers.
    std::size_t max_request = std::size_t{2} << 20;
    // Connections served at once.
    unsigned workers = 8;
    // Connections one uid may hold, waiting or served.
    unsigned per_uid = 32;
    // Connections held in all; beyond it a new one is closed at once.
    std::size_t max_connections = 1024;
    // Only peers of uid 0 reach the handler.
    bool root_only = true;
};

class UnixServer {
  public:
    // Runs on a worker with a connection whose first byte has arrived and
    // the bytes the waiting room gathered (the whole request when a measure
    // is set, else none); the connection is closed when it returns.
    using Handler = std::function<void(UnixConnection& connection, std::span<const std::uint8_t> request)>;
    // Given a request's first bytes: its whole size once they tell it, 0
    // while more are needed to tell, or -1 for a request the handler must
    // refuse (it gets the bytes so far).
    using RequestSize = std::function<std::ptrdiff_t(std::span<const std::uint8_t> head)>;
    // Runs on the accepting thread for a peer that `root_only` refuses, before
    // the close; it must not wait (a short answer fits the socket's buffer).
    using Refusal = std::function<void(UnixConnection& connection, uid_t uid)>;

    UnixServer();
    ~UnixServer();
    UnixServer(const UnixServer&) = delete;
    UnixServer& operator=(const UnixServer&) = delete;

    // Serves the listening descriptors (which stay the caller's: close them
    // after stop). 0 or an errno; one start per stop.
    int start(std::vector<int> listeners, const UnixServerOptions& options, Handler handler,
              RequestSize request_size = {}, Refusal refusal = {});
    // Stops accepting, closes the waiting connections, cuts off what served
    // connections still send (a handler already running finishes and may
    // answer) and waits for the workers.
    void stop();
    // When the last connection was accepted (or the start).
    UnixClock::time_point last_accept() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace talvek
