// Remote procedure calls over the message transport (qx_messaging.h).
//
// A client sends a request to a server process on a message port (mport,
// 1-31); the request names a function by number and carries up to two input
// parts. The server runs the stub registered for that number on a worker
// thread and answers with a reply of up to two output parts, matched to the
// waiting call by a sequence number. Calls are synchronous and carry a
// time-out.
//
// Every request and every reply begins its data1 with a 16-byte RPC header,
// little-endian:
//   0 u64 sequence number (set by the caller, copied into the reply)
//   8 u32 function id (requests; receivers ignore it in replies)
//  12 u32 flags: bit 31 reply, bit 30 server marshalling failure (with bit
//         31), bits 0-1 the caller's context flags (requests)
// A marshalling-failure reply is the header alone with flags 0xC0000000.
//
// The header travels in the 16 bytes in front of every first part, so first
// inputs and first outputs must be RPC buffers (qx_rpc_memory_allocate).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_memory.h"
#include "qx/qx_messaging.h"
#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_init_descriptor;

// ---- RPC header ----
inline constexpr std::size_t QX_RPC_HEADER_SIZE = 16;
inline constexpr std::uint32_t QX_RPC_FLAG_REPLY = 0x80000000u;
inline constexpr std::uint32_t QX_RPC_FLAG_MARSHALING_FAILURE = 0x40000000u;
// Context flags: set when the caller's byte order, or its character
// encoding, is not the server's. Contexts made here are always native.
inline constexpr std::uint32_t QX_RPC_CONTEXT_FOREIGN_ENDIAN = 0x1u;
inline constexpr std::uint32_t QX_RPC_CONTEXT_FOREIGN_UTF = 0x2u;
inline constexpr std::uint32_t QX_RPC_CONTEXT_FLAGS_MASK = 0x3u;

// The header as values; qx_rpc_header_write/read convert it to and from its
// 16 little-endian bytes.
struct qx_rpc_header {
    std::uint64_t sequence;
    std::uint32_t function_id;
    std::uint32_t flags;
};
void qx_rpc_header_write(const qx_rpc_header* header, std::uint8_t bytes[QX_RPC_HEADER_SIZE]);
void qx_rpc_header_read(const std::uint8_t bytes[QX_RPC_HEADER_SIZE], qx_rpc_header* header);

// ---- RPC buffers ----
// A messaging buffer of size + 16 bytes; *out is 16 bytes into it (room for
// the RPC header, and the transport's frame header in front of that).
qx_result qx_rpc_memory_allocate(void** out, std::uint64_t size);
// Frees an RPC buffer, or a first output handed out by qx_rpc_call; null is fine.
void qx_rpc_memory_deallocate(void* buffer);

// ---- Client context ----
struct qx_rpc_params_tag {
    qx_messaging_address address; // kind 1: the default messaging port; kind 2: its port
    std::uint8_t mport;
    qx_time default_timeout;
    std::uint32_t flags; // context flags, 0 when created
    // Calls whose request may have reached the server (read with
    // qx_rpc_params_requests_out).
    std::uint64_t requests_out;
};
typedef qx_rpc_params_tag qx_rpc_parameters;

// `use_server_params` non-zero fails with QX_CODE_NOT_IMPLEMENTED. A null default time-out
// means QX_RPC_DEFAULT_TIMEOUT_MS.
inline constexpr std::uint64_t QX_RPC_DEFAULT_TIMEOUT_MS = 30000;
qx_result qx_rpc_params_create(const qx_messaging_address* address, std::uint32_t mport,
                               int use_server_params, qx_rpc_parameters** out,
                               const qx_time* default_timeout);
qx_result qx_rpc_params_destroy(qx_rpc_parameters* params);
qx_result qx_rpc_params_get_address(const qx_rpc_parameters* params, qx_messaging_address* out);
// Non-zero when the peer shares this side's byte order / character encoding.
int qx_rpc_params_is_native_endian(const qx_rpc_parameters* params);
int qx_rpc_params_is_native_utf(const qx_rpc_parameters* params);
// The calls made through `params` whose request may have reached the server:
// every call that was sent, answered or not, but none whose connection was
// refused. A caller whose call failed and whose count grew meanwhile cannot
// tell whether the server carried the request out.
std::uint64_t qx_rpc_params_requests_out(const qx_rpc_parameters* params);

// ---- Message ports ----
// The first enable registers the RPC call-backs on the transport for the
// mport (1-31) and starts its sequence counter at 0; each enable adds a use.
qx_result qx_rpc_enable_mport(std::uint32_t mport);
// QX_CODE_UNEXPECTED for an mport without use; the last use unregisters the call-backs.
qx_result qx_rpc_disable_mport(std::uint32_t mport);

// ---- Calls ----
// Calls `function_id` on the context's server and waits for the reply, at
// most `timeout` (null: the context's default; zero: the call times out as
// soon as it has been sent).
//   input1: an RPC buffer or null (its 16 leading bytes are overwritten by
//           the header; it stays the caller's);
//   input2: any memory of `input2_type` or null; it stays the caller's.
// Outputs are optional (a null `output*` means none is expected). For each,
// either preset *output to a buffer and *size to its capacity, or preset
// *output to null: the first output then points into the reply (free it
// with qx_rpc_memory_deallocate), the second is a new buffer of
// `output2_type` (0 means 202; free it as that type is freed).
// Results: the transport's send failure; 93 time-out (also for a function id
// the server does not know); 131 server marshalling failure; 33 an output
// that does not fit or was not expected; 3 an mport not enabled or an
// address of unknown kind; 12 bad arguments; else the reply's success.
qx_result qx_rpc_call(qx_rpc_parameters* params, std::uint32_t function_id, const qx_time* timeout,
                      std::uint32_t priority, void* input1, std::uint32_t input1_size, const void* input2,
                      std::uint32_t input2_size, qx_memtype input2_type, void** output1,
                      std::uint32_t* output1_size, void** output2, std::uint32_t* output2_size,
                      qx_memtype output2_type);

// ---- Servers ----
// A stub runs on a worker thread. `caller` holds the caller's IPv4 address
// and port (kind 2) and the request's context flags. The inputs belong to
// the server and are freed after the stub returns. On success the stub gives
// up both outputs: *output1 must be an RPC buffer (or null); *output2 any
// buffer of *output2_type (0: an RPC buffer, sent as type 202). A failing
// stub keeps its outputs (it frees what it allocated) and the caller
// receives 131.
typedef qx_result (*qx_rpc_stub)(void* server_context, const qx_rpc_parameters* caller, void* input1,
                                 std::uint32_t input1_size, void* input2, std::uint32_t input2_size,
                                 void** output1, std::uint32_t* output1_size, void** output2,
                                 std::uint32_t* output2_size, qx_memtype* output2_type);

// One row of a stub table; the table ends at the first row without a stub.
struct qx_rpc_stub_descriptor {
    std::uint32_t function_id;
    qx_rpc_stub stub;
};

struct qx_rpc_server_tag;
typedef qx_rpc_server_tag* qx_rpc_server_handle;

// Worker pool of every server: 3 threads at start, at most 30, never retiring.
inline constexpr std::uint32_t QX_RPC_WORKERS_INITIAL = 3;
inline constexpr std::uint32_t QX_RPC_WORKERS_MAX = 30;

// Listens on `addresses` (ended by kind 0; null: every interface at the
// default port) and serves `stubs` on `mport`. QX_CODE_INVALID_ARGUMENT for a table without
// stubs, an empty address list, an mport above 31 or a server already on it.
qx_result qx_rpc_server_create(const qx_messaging_address* addresses, std::uint32_t mport,
                               void* server_context, const qx_rpc_stub_descriptor* stubs,
                               qx_rpc_server_handle* out);
// Stops listening, runs the requests already queued, then frees the server.
// QX_CODE_INVALID_ARGUMENT for a server not created.
qx_result qx_rpc_server_destroy(qx_rpc_server_handle server);
// The worker pool's current and idle threads (for monitoring).
qx_result qx_rpc_server_get_worker_counts(qx_rpc_server_handle server, std::uint32_t* threads,
                                          std::uint32_t* idle_threads);
// Requests received and waiting for a worker (for monitoring).
qx_result qx_rpc_server_get_waiting_requests(qx_rpc_server_handle server, std::uint32_t* waiting);

// ---- Module "rpc" (depends on "messaging") ----
qx_init_descriptor* qx_rpc_get_init_descriptor(void);
qx_result qx_rpc_use(void);
qx_result qx_rpc_init(void);
qx_result qx_rpc_uninit(void);
