// The real service in the test's root, started and stopped by the run script.
#include "vpui_testing/real_service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "child_program.h"
#include "loopback.h"
#include "platform/paths.h"
#include "vplib/vp_rpc_server.h"

namespace VP_UI::testing {
namespace {

std::string run_script(const std::string& root, const std::string& arguments)
{
    return std::string("bash '") + TALVEK_SOURCE_DIR + "/scripts/run' " + arguments + " --prebuilt '" +
           TALVEK_BUILD_DIR + "' >>'" + root + "/run.out' 2>&1";
}

} // namespace

RealService::RealService(std::string root) : root_(std::move(root))
{
    // Never the machine's own service or window application.
    offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(1));
    setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
}

RealService::RealService(ParentsService)
{
    const char* root = std::getenv("TALVEK_ROOT");
    const char* offset = std::getenv("TALVEK_PORT_OFFSET");
    root_ = root != nullptr ? root : "";
    offset_ = offset != nullptr ? offset : "";
}

RealService::~RealService()
{
    Stop();
    unsetenv("TALVEK_PORT_OFFSET");
}

bool RealService::Start()
{
    if (!runtime_.started())
        return false;
    started_ = true;
    WatchForAnEndWithoutStop();
    if (std::system(run_script(root_, "--no-demo").c_str()) != 0)
        return false;
    return Connect();
}

void RealService::WatchForAnEndWithoutStop()
{
    // A socket pair rather than a pipe: the dismissal's send never raises
    // SIGPIPE when the watcher is gone.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    // Made before the fork: only async-signal-safe calls after it.
    const std::string stop = run_script(root_, "stop");
    const char* script = "read -r -n 1 dismissed <&3; [ -n \"$dismissed\" ] || eval \"$1\"";
    const pid_t first = ::fork();
    if (first == 0) {
        // A new session, and the grandchild reparented: a kill of this
        // process's tree (ctest at its time limit) leaves the watcher be.
        ::setsid();
        if (::fork() == 0) {
            ::dup2(ends[0], 3); // dup2 clears close-on-exec
            ::syscall(SYS_close_range, 4u, UINT_MAX, 0u);
            ::signal(SIGHUP, SIG_IGN);
            ::execl("/bin/bash", "bash", "-c", script, "watcher", stop.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    ::close(ends[0]);
    if (first < 0) {
        ::close(ends[1]);
        return;
    }
    ::waitpid(first, nullptr, 0);
    watcher_ = ends[1];
}

void RealService::DismissWatcher()
{
    if (watcher_ < 0)
        return;
    (void)!::send(watcher_, "s", 1, MSG_NOSIGNAL);
    ::close(watcher_);
    watcher_ = -1;
}

bool RealService::Connect()
{
    if (!runtime_.started())
        return false;
    mport_ = qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT));
    if (!mport_ || qx_failed(RpcCreateContext(talvek::testing::net::kLoopback,
                                              talvek::port_of(talvek::kServicePort), 30000, &context_)))
        return false;
    VP::g_hServiceRpcContext = context_;
    VP::g_hServiceFastRpcContext = context_;
    return true;
}

void RealService::Stop()
{
    if (context_ != nullptr) {
        VP::g_hServiceRpcContext = nullptr;
        VP::g_hServiceFastRpcContext = nullptr;
        RpcCloseContext(context_);
        context_ = nullptr;
    }
    if (mport_) {
        qx_rpc_disable_mport(VP_RPC_MPORT);
        mport_ = false;
    }
    if (started_) {
        started_ = false;
        (void)!std::system(run_script(root_, "stop").c_str());
        DismissWatcher();
    }
}

std::string RealService::Output() const
{
    return talvek::testing::read_whole_file(root_ + "/run.out");
}

} // namespace VP_UI::testing
