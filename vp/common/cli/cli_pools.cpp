// Finding and walking pools through the service.
#include "cli_pools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "cli_output.h"
#include "platform/paths.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_rpc_server.h"

namespace VP_CLI {

namespace {

constexpr int kProbeTimeoutMs = 2000;
// How long a connection to a service that ended during a call may take to
// be reset: a dead process's sockets are closed in no set order, so its
// port may still take a connection for a moment after the call's dropped.
constexpr int kEndingMs = 250;

// Whether something accepts connections on the service's port; with
// `ending_ms`, a connection it takes must also stay unreset that long.
bool ServiceAnswers(int ending_ms)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // unknown: let the call itself tell
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(talvek::port_of(talvek::kServicePort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool running = true;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (::poll(&p, 1, kProbeTimeoutMs) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0)
                running = error != ECONNREFUSED;
        } else {
            running = errno != ECONNREFUSED;
        }
    }
    pollfd p{fd, POLLIN, 0};
    if (running && ending_ms > 0 && ::poll(&p, 1, ending_ms) == 1) {
        char byte = 0;
        running = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0; // closed or reset: it ended
    }
    ::close(fd);
    return running;
}

} // namespace

bool ServiceIsRunning()
{
    return ServiceAnswers(0);
}

bool ServiceStillRuns()
{
    return ServiceAnswers(kEndingMs);
}

namespace {

// The service's count of requests that may have reached it when the
// command's changes began; none while it makes no change.
std::optional<std::uint64_t> g_changes_from;
const char* g_loss = nullptr;

std::uint64_t RequestsOut()
{
    return VP::g_hServiceRpcContext != nullptr ? qx_rpc_params_requests_out(VP::g_hServiceRpcContext) : 0;
}

} // namespace

void BeginChanges()
{
    if (!g_changes_from)
        g_changes_from = RequestsOut();
}

const char* ServiceLoss()
{
    if (ServiceStillRuns())
        g_loss = nullptr;
    else
        g_loss = g_changes_from && RequestsOut() > *g_changes_from ? kOutcomeUnknown : kServiceNotRunning;
    return g_loss;
}

const char* KnownServiceLoss()
{
    return g_loss;
}

const char* CallFailure(const char* reason)
{
    const char* lost = ServiceLoss();
    return lost != nullptr ? lost : reason;
}

bool FindPoolByName(const wxString& name, void*& pool, unsigned& result)
{
    pool = nullptr;
    if (!VP::svc_GetPoolByName(name, pool)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Error while trying to get a handle to pool %s",
                utf8(name).c_str());
        result = qx_error(ServiceLoss() != nullptr ? QX_CODE_REMOTE_DOWN : QX_CODE_UNEXPECTED);
        return false;
    }
    if (pool == nullptr) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Pool with name %s does not exist", utf8(name).c_str());
        result = qx_error(QX_CODE_NOT_FOUND);
        return false;
    }
    return true;
}

Walk WalkPools(const std::function<bool(void*)>& visit)
{
    void* pool = nullptr;
    for (;;) {
        if (!VP::svc_GetPool(&pool))
            return Walk::Failed;
        if (pool == nullptr)
            return Walk::Done;
        if (!visit(pool))
            return Walk::Stopped;
    }
}

bool ForEachPool(const std::function<void(void*)>& visit)
{
    if (WalkPools([&](void* pool) {
            visit(pool);
            return true;
        }) == Walk::Done)
        return true;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate the pools on this system");
    return false;
}

const char* BusySuffix(unsigned busy)
{
    if (busy == VP_POOL_BUSY_OPTIMIZING)
        return " (optimizing)";
    if (busy == VP_POOL_BUSY_RELEASING_MEMBER)
        return " (releasing member)";
    return "";
}

void RefreshUI()
{
    (void)VP::SendRefreshUICommand(false);
}

} // namespace VP_CLI
