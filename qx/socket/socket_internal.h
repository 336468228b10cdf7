// The socket object and helpers shared by the socket module's files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qx/qx_result.h"
#include "qx/qx_socket.h"
#include "qx/qx_time.h"

struct qx_socket {
    std::mutex lock; // guards every field below
    std::condition_variable wake;
    // The owner's reference, plus one per blocking operation in progress, so
    // a destroy that wakes them cannot free the object under them.
    std::uint32_t references = 1;
    qx_time connect_timeout{};
    qx_time send_timeout{};
    qx_time receive_timeout{};
    std::uint32_t state = QX_SOCKET_DISCONNECTED;
    std::uint32_t ipv4 = 0; // target of the last connect, host order
    std::uint16_t port = 0;
    int fd = -1;            // the system socket, -1 when none
    int connecting_fd = -1; // the descriptor of a connect in progress
};

namespace qx_socket_detail {

using Clock = std::chrono::steady_clock;

// Creates an IPv4 TCP socket with linger {on, 0}, SO_REUSEADDR and
// TCP_NODELAY; non-blocking when asked.
qx_result create_system_socket(bool non_blocking, int* out_fd);
// Closes a descriptor, logging a failure.
void close_descriptor(int fd);

// A new object in `state` (timeouts 10 s). QX_CODE_OUT_OF_MEMORY when memory runs out.
qx_result make_socket(std::uint32_t state, qx_socket** out);

// Reference of a blocking operation; the last release frees the object.
void add_reference(qx_socket* socket);
void release_reference(qx_socket* socket);

// A qx_time time-out as a duration; a zero or sub-millisecond time is zero.
qx_result timeout_of(const qx_time* time, std::chrono::milliseconds* out);

// Process-wide statistics.
enum class Counter {
    ConnectsFinished,
    BytesSent,
    SendsCompleted,
    SendCalls,
    BytesReceived,
    ReceivesCompleted,
    ReceiveCalls
};
void count(Counter counter, std::uint64_t amount = 1);

} // namespace qx_socket_detail
