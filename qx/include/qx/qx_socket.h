// TCP sockets (IPv4): a connect that honours a time-out, sends and receives
// that move the whole buffer or report a time-out, listening and accepting,
// and process-wide traffic statistics.
//
// System sockets have TCP_NODELAY and SO_REUSEADDR on and linger {on, 0}:
// closing resets the connection. The module "socket" ignores SIGPIPE.
#pragma once

#include <cstdint>

#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_init_descriptor;
struct qx_socket;

// States of a socket.
enum : std::uint32_t {
    QX_SOCKET_DISCONNECTED = 1,
    QX_SOCKET_CONNECTING = 2,
    QX_SOCKET_CONNECT_FAILED = 3,
    QX_SOCKET_CONNECTED = 4,
    QX_SOCKET_BOUND = 5,
    QX_SOCKET_LISTENING = 6,
    QX_SOCKET_ACCEPTED = 7,
    QX_SOCKET_ACCEPTED_DISCONNECTED = 8,
    QX_SOCKET_CANCELLED = 9,
};

// Answers besides system errors (space 1): QX_CODE_INVALID_ARGUMENT (12)
// for an operation the state does not allow, QX_CODE_REMOTE_CLOSED (73),
// QX_CODE_TIMEOUT (74), QX_CODE_CANCELLED (96), QX_CODE_TIME_REVERSED (120).

// Default connect, send and receive time-out: 10000 milliseconds.
inline constexpr std::uint64_t QX_SOCKET_DEFAULT_TIMEOUT_MS = 10000;
// Listen backlog and the largest piece one receive call asks for (large
// enough that a big message costs a few system calls, not one per page).
inline constexpr int QX_SOCKET_BACKLOG = 128;
inline constexpr std::uint32_t QX_SOCKET_RECEIVE_PIECE = 256 * 1024;

qx_result qx_socket_create(qx_socket** out_socket);
// `thread_class` and `reserved` are accepted for compatibility.
qx_result qx_socket_create_ex(std::uint32_t thread_class, std::uint32_t reserved, qx_socket** out_socket);
// Drops the owner's reference; nothing may be called on the socket afterwards.
qx_result qx_socket_destroy(qx_socket* socket);
// State 9: a connect in progress (or a later one) answers QX_CODE_CANCELLED.
qx_result qx_socket_cancel(qx_socket* socket);

qx_result qx_socket_set_connect_timeout(qx_socket* socket, const qx_time* timeout);
qx_result qx_socket_set_send_timeout(qx_socket* socket, const qx_time* timeout);
qx_result qx_socket_set_receive_timeout(qx_socket* socket, const qx_time* timeout);

// IPv4 address and port in host order. QX_CODE_TIMEOUT when the connect time-out
// passes first (the socket is back in state 1 and may connect again).
qx_result qx_socket_connect(qx_socket* socket, std::uint32_t ipv4, std::uint16_t port);
// `ipv4` 0: every interface.
qx_result qx_socket_bind(qx_socket* socket, std::uint16_t port, std::uint32_t ipv4);
qx_result qx_socket_listen(qx_socket* socket);
// Blocks until a connection arrives; a disconnect of the listening socket
// from another thread ends the wait with a failure.
qx_result qx_socket_accept(qx_socket* socket, qx_socket** out_socket);
// Shuts the connection down both ways; the descriptor stays open until the
// socket is freed.
qx_result qx_socket_disconnect(qx_socket* socket);
// The peer of an accepted socket, host order.
qx_result qx_socket_get_remote_info(qx_socket* socket, std::uint32_t* ipv4, std::uint16_t* port);

// The local port a bound or listening socket got (useful after binding port 0).
qx_result qx_socket_get_local_port(qx_socket* socket, std::uint16_t* port);
// The state (QX_SOCKET_*), for diagnostics.
std::uint32_t qx_socket_get_state(qx_socket* socket);

// Move the whole count or answer: 74 time-out, 73 peer closed or reset (receive),
// a system error in code space 1. One thread may send while another receives.
qx_result qx_socket_send(qx_socket* socket, const void* bytes, std::uint32_t count);
qx_result qx_socket_receive(qx_socket* socket, void* buffer, std::uint32_t count);

// Completion of qx_socket_send_ex: called with the send's result.
typedef void (*qx_socket_completion)(void* context, qx_result result);

// Memory type 202 (plain memory) or 10001 (a memory-vector cursor); other
// types answer QX_CODE_NOT_IMPLEMENTED. With a completion the send runs at once, the
// completion gets its result and the call answers success.
qx_result qx_socket_send_ex(qx_socket* socket, qx_memtype memory_type, const void* memory,
                            std::uint64_t count, qx_socket_completion completion, void* completion_context);
qx_result qx_socket_receive_ex(qx_socket* socket, qx_memtype memory_type, void* memory, std::uint64_t count);

// Plain memory for network transfers (QX_CODE_OUT_OF_MEMORY when it cannot be had).
qx_result qx_socket_allocate(void** out_buffer, std::uint32_t size);
void qx_socket_deallocate(void* buffer);

// Process-wide counters, in this order.
struct qx_socket_statistics {
    std::uint64_t connects_finished;
    std::uint64_t bytes_sent;
    std::uint64_t sends_completed;
    std::uint64_t send_calls;
    std::uint64_t bytes_received;
    std::uint64_t receives_completed;
    std::uint64_t receive_calls;
};
static_assert(sizeof(qx_socket_statistics) == 56, "seven 64-bit counters");

qx_result qx_socket_get_statistics(qx_socket_statistics* out);
qx_result qx_socket_reset_statistics();

// Module "socket" (depends on thread, mutex, condvar, timer).
qx_init_descriptor* qx_socket_get_init_descriptor();
qx_result qx_socket_use();
