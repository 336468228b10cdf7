// Client contexts, servers and the caller check of the service RPC.
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>

#include "platform/admin_check.h"
#include "platform/paths.h"
#include "platform/tcp_peer.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

namespace VP {
// Null until set. A proxy given a null context logs it and returns the invalid-argument code.
qx_rpc_parameters* g_hServiceRpcContext = nullptr;
qx_rpc_parameters* g_hServiceFastRpcContext = nullptr;
} // namespace VP

namespace {

// While the service reads its state back, an allowed caller's connection
// waits here, before any of its frames is read.
std::mutex g_hold_mutex;
std::condition_variable g_hold_wake;
// Read and written only under g_hold_mutex. It starts false, so callers pass straight through
// unless vp_rpc_hold_callers() has run.
bool g_holding = false;

// The owner is tested first, so a refused connection does not wait. The wait has no time limit:
// every hold needs a later vp_rpc_answer_callers(), or the connection stays here. The predicate
// also covers spurious wakeups.
bool caller_filter(int fd, void*)
{
    if (!vp_rpc_caller_allowed(fd))
        return false;
    std::unique_lock lock(g_hold_mutex);
    g_hold_wake.wait(lock, [] { return !g_holding; });
    return true;
}

} // namespace

// Affects only connections that reach the filter afterwards, so it has to run before the server
// starts listening if the first caller is to be held too.
void vp_rpc_hold_callers()
{
    std::lock_guard guard(g_hold_mutex);
    g_holding = true;
}

void vp_rpc_answer_callers()
{
    {
        // The lock ends with this scope, before the notification, so woken threads do not run
        // straight into a held mutex.
        std::lock_guard guard(g_hold_mutex);
        g_holding = false;
    }
    g_hold_wake.notify_all();
}

// An owner that cannot be determined counts as a refusal, just like a user who is not an
// administrator.
bool vp_rpc_caller_allowed(int fd)
{
    uid_t uid = 0;
    if (!talvek::tcp_peer_uid(fd, &uid)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_WARNING, "Refused a connection whose owner is not a local process");
        return false;
    }
    if (!talvek::uid_is_administrator(uid)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_WARNING, "Refused a connection of user %u, not an administrator",
               static_cast<unsigned>(uid));
        return false;
    }
    return true;
}

// When creation fails, *out is set to null, so the caller is not left with a stale context. The
// timeout is given in milliseconds and converted to qx_time.
qx_result RpcCreateContext(std::uint32_t ipv4, std::uint16_t port, std::uint32_t timeout_ms,
                           qx_rpc_parameters** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_messaging_address address{qx_address_type_tcpv4, ipv4, port};
    qx_time timeout{};
    qx_time_setMilliseconds(&timeout, timeout_ms);
    qx_rpc_parameters* context = nullptr;
    qx_result r = qx_rpc_params_create(&address, VP_RPC_MPORT, 0, &context, &timeout);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR, "qx_rpc_params_create() failed! Result is %_r (%_z)", &r, &r);
        *out = nullptr;
        return r;
    }
    *out = context;
    return r;
}

qx_result RpcCloseContext(qx_rpc_parameters* context)
{
    qx_rpc_params_destroy(context);
    return qx_success();
}

qx_result InitRPCServer(std::uint16_t port, void* server_context, const qx_rpc_stub_descriptor* stubs,
                        std::uint32_t, qx_rpc_server_handle* out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    // Installed before listening, so no connection is served unchecked.
    qx_messaging_set_accept_filter(caller_filter, nullptr);
    // Listens on the IPv4 loopback address alone; the end entry closes the list.
    const qx_messaging_address addresses[] = {{qx_address_type_tcpv4, INADDR_LOOPBACK, port},
                                              {qx_address_type_end, 0, 0}};
    qx_rpc_server_handle server = nullptr;
    qx_result r = qx_rpc_server_create(addresses, VP_RPC_MPORT, server_context, stubs, &server);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR, "qx_rpc_server_create() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    *out = server;
    return qx_success();
}

// The null server context makes bodies_of() fall back to the process's own vp_g_service_bodies.
qx_result InitServiceRPCServer(qx_rpc_server_handle* out)
{
    return InitRPCServer(talvek::port_of(talvek::kServicePort), nullptr, volpool_g_service_stubs,
                         volpool_g_service_stub_count, out);
}

qx_result UninitRPCServer(qx_rpc_server_handle server)
{
    qx_result r = qx_rpc_server_destroy(server);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR, "qx_rpc_server_destroy() failed! Result is %_r (%_z)", &r, &r);
    return r;
}
