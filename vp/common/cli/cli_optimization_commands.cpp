// The optimization commands of talvekcli and their calls to the host.
#include "cli_optimizations.h"
#include "cli_output.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "vpopt/vpopt_host_clients.h"

namespace VP_CLI {

// Gives the same answer on each call: `reason` gets the text to show and the return is false, so a
// caller that asks here first needs no wording of its own for the refusal.
bool OptimizationsAreAllowed(wxString& reason)
{
    reason = "Talvek does not support optimizations.";
    return false;
}

// The return value tells whether the command was sent; what became of it is in `result`, which the
// client fills. When the client is not ok or the type is neither start nor stop, `result` keeps
// the value the caller gave it.
bool SendCommandToOptimizationsServer(CommandType type, const wxString& poolName, std::uint32_t& result)
{
    // Made on first use and kept in the global, so later commands go through the same client.
    if (g_pOptimizationClient == nullptr)
        g_pOptimizationClient = std::make_unique<VP_OPT::OptimizationClient>();
    if (!g_pOptimizationClient->IsOk()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create the optimization client");
        return false;
    }
    // A local copy, because the log calls below take a pointer into it; the client itself gets the
    // wxString.
    const std::string name = utf8(poolName);
    switch (type) {
    case CommandType::StopOptimization:
        if (g_pOptimizationClient->SendStopOptimizationCommand(poolName, result))
            return true;
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to send a stop optimization command for pool %s",
                name.c_str());
        return false;
    case CommandType::StartOptimization:
        if (g_pOptimizationClient->SendStartOptimizationCommand(poolName, result))
            return true;
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to send a start optimization command for pool %s",
                name.c_str());
        return false;
    default:
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect command: %d", static_cast<int>(type));
        return false;
    }
}

bool StartAsynchronousOptimization(const wxString& poolName, std::uint32_t& result)
{
    // Before the host is looked for: it cannot end until the answer is in.
    VP_OPT::HostClientPresence presence;
    // The order of the two tests matters: a host is spawned only when none is running.
    // InitializeOptimizationsServer returns true only once it has seen the new host's token, so
    // the command below has a host to go to.
    if (!OptimizationsServerIsRunning() && !InitializeOptimizationsServer()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to initialize the optimization server");
        return false;
    }
    if (!SendCommandToOptimizationsServer(CommandType::StartOptimization, poolName, result)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to send command to the optimization server");
        return false;
    }
    return true;
}

// Unlike the start, this does not spawn a host. True means that `result` holds an answer, even
// when that answer is that there was nothing to stop.
bool StopAsynchronousOptimization(const wxString& poolName, std::uint32_t& result)
{
    VP_OPT::HostClientPresence presence;
    void* pool = nullptr;
    unsigned found = 0;
    if (!FindPoolByName(poolName, pool, found)) {
        result = found;
        // No such pool is an answer, not a failure of the command.
        return qx_is_code(found, QX_CODE_NOT_FOUND);
    }
    // Without a host no optimization can be running, so the answer is given here and nothing is
    // sent.
    if (!OptimizationsServerIsRunning()) {
        result = qx_error(QX_CODE_NOT_OPTIMIZING);
        return true;
    }
    if (!SendCommandToOptimizationsServer(CommandType::StopOptimization, poolName, result)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to send command to optimization server");
        return false;
    }
    return true;
}

} // namespace VP_CLI
