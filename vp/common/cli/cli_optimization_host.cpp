// talvekcli as optimization host, and the start of a host from a client.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "cli_optimizations.h"
#include "cli_startup.h"
#include "qx/qx_log.h"

namespace VP_CLI {

std::unique_ptr<InstanceToken> g_pOptimizationServerInstance;
std::unique_ptr<VP_OPT::OptimizationServer> g_pOptimizationServer;
std::unique_ptr<VP_OPT::OptimizationClient> g_pOptimizationClient;

namespace {

constexpr auto kHostPollInterval = std::chrono::milliseconds(100);
constexpr unsigned long kHostStartLimitMs = 4000;

// This program's own file, not argv[0], which a caller chooses freely.
std::string OwnProgramPath()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The host runs on in the background: its own session, no terminal, the
// standard streams on /dev/null (its messages go to the log), and none of
// this process's descriptors. Only async-signal-safe calls after fork.
bool SpawnHost()
{
    const std::string program = OwnProgramPath();
    if (program.empty())
        return false;
    const std::string argument = "/" + std::string(g_HostOptimizationsCommandName);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(program.c_str(), argv, environ);
        ::_exit(127);
    }
    return true;
}

} // namespace

bool CurrentProcessIsHostingOptimizations()
{
    return g_pOptimizationServerInstance != nullptr;
}

bool HostOptimizations()
{
    if (g_pOptimizationServerInstance != nullptr)
        return true;
    // The server listens before the token shows this host to clients.
    g_pOptimizationServer = std::make_unique<VP_OPT::OptimizationServer>();
    // A host whose server does not listen must not show itself: its clients
    // would wait for answers that never come.
    if (!g_pOptimizationServer->IsOk()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "The optimization server did not start");
        g_pOptimizationServer.reset();
        return false;
    }
    g_pOptimizationServerInstance = std::make_unique<InstanceToken>();
    if (!g_pOptimizationServerInstance->Create(g_InstanceTokenUniqueName)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to initialize the instance token");
        return false;
    }
    return true;
}

bool OptimizationsServerIsRunning()
{
    if (g_pOptimizationServerInstance != nullptr)
        return true;
    bool known = false;
    const bool held = InstanceToken::IsHeldByAnother(g_InstanceTokenUniqueName, known);
    if (!known) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to initialize the instance token");
        return false;
    }
    return held;
}

bool InitializeOptimizationsServer()
{
    if (!SpawnHost()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                "Unable to execute the command-line interface with the %s option",
                g_HostOptimizationsCommandName.data());
        return false;
    }
    unsigned long waited = 0;
    for (;;) {
        std::this_thread::sleep_for(kHostPollInterval);
        waited += kHostPollInterval.count();
        if (waited > kHostStartLimitMs)
            break;
        if (OptimizationsServerIsRunning())
            return true;
    }
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
            "The server process did not start in %lu milliseconds, aborting wait", kHostStartLimitMs);
    return false;
}

} // namespace VP_CLI
