// Client contexts and servers of the service RPC (message port 1).
#pragma once

#include <cstdint>

#include "qx/qx_rpc.h"

inline constexpr std::uint32_t VP_RPC_MPORT = 1;
inline constexpr std::uint32_t VP_SERVICE_RPC_TIMEOUT_MS = 60000;
inline constexpr std::uint32_t VP_SERVICE_FAST_RPC_TIMEOUT_MS = 200;

namespace VP {
// The clients' contexts for the service: every operation, and the liveness
// ping of the windowed application. Made by the programs at start-up.
extern qx_rpc_parameters* g_hServiceRpcContext;
extern qx_rpc_parameters* g_hServiceFastRpcContext;
} // namespace VP

// A context for the server at `ipv4` (host order) and `port`, message port 1,
// with a default time-out of `timeout_ms`; on failure *out is null.
qx_result RpcCreateContext(std::uint32_t ipv4, std::uint16_t port, std::uint32_t timeout_ms,
                           qx_rpc_parameters** out);
qx_result RpcCloseContext(qx_rpc_parameters* context);

// A server on 127.0.0.1:`port`, message port 1, serving `stubs` (ended by a
// row without a stub; `count` is not read) with `server_context` handed to
// each stub. It serves only callers of root or of a member of group sudo,
// admin or wheel: the owner of each connection is looked up once, when it
// is accepted, and other connections are closed before any frame is read.
qx_result InitRPCServer(std::uint16_t port, void* server_context, const qx_rpc_stub_descriptor* stubs,
                        std::uint32_t count, qx_rpc_server_handle* out);
// The service's server: the service port, its stub table, the bodies the
// service installed (vp_g_service_bodies).
qx_result InitServiceRPCServer(qx_rpc_server_handle* out);
qx_result UninitRPCServer(qx_rpc_server_handle server);

// Inside a body called by a service stub: the caller of that request (its
// address and port name its connection); null elsewhere.
const qx_rpc_parameters* vp_rpc_current_caller();

// Callers of InitRPCServer's servers that connect between these two calls
// wait, connected but unread, until the second: the service holds them
// while it reads its state back at its start, so that nobody sees the
// state half read. Not held unless asked.
void vp_rpc_hold_callers();
void vp_rpc_answer_callers();

// The caller check of InitRPCServer's servers, for an accepted socket.
bool vp_rpc_caller_allowed(int fd);
