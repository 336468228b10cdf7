// mount_kova (installed also as /sbin/mount.kova): the mount program of the
// file-system type kova. It mounts nothing itself; it asks the service to
// complete the mount of the pool whose disk is the device, and its exit
// status tells mount(8) whether the pool is mounted.
#include <unistd.h>

#include <wx/init.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "tools/mount_kova_args.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr int kStatusBusy = 16;
constexpr int kStatusAuth = 80;
constexpr int kStatusInvalid = 22;

#define MOUNT_LOG(level, ...) QX_LOGF(QX_LOG_CAT_MAIN, level, __VA_ARGS__)

// What initialize managed to start, undone in reverse by uninitialize.
struct Started {
    // Each flag is set only after its step succeeded. The RPC context needs none: a non-null
    // VP::g_hServiceRpcContext says that it exists.
    bool wx = false;
    bool qx = false;
    bool mport = false;
};

// Stops at the first failure and undoes nothing itself; the flags set so far tell uninitialize
// what is left to release.
bool initialize(Started& started)
{
    if (!wxInitialize()) {
        MOUNT_LOG(QX_LOG_ERROR, "Unable to initialize wxWidgets");
        return false;
    }
    started.wx = true;
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);
    qx_log_use("file:///var/log/mount_kova.log");
    // The log, messaging and RPC choices are all made before qx_init runs.
    qx_messaging_use(0, 0);
    qx_rpc_use();
    qx_result r = qx_init();
    if (qx_failed(r)) {
        MOUNT_LOG(QX_LOG_ERROR, "Unable to initialize qxlib. Result is %_r (%_z)", &r, &r);
        return false;
    }
    started.qx = true;
    r = qx_rpc_enable_mport(VP_RPC_MPORT);
    if (qx_failed(r)) {
        MOUNT_LOG(QX_LOG_ERROR, "Unable to enable Talvek mport Result is %_r (%_z)", &r, &r);
        return false;
    }
    started.mport = true;
    r = RpcCreateContext(kLoopback, talvek::port_of(talvek::kServicePort), VP_SERVICE_RPC_TIMEOUT_MS,
                         &VP::g_hServiceRpcContext);
    if (qx_failed(r)) {
        MOUNT_LOG(QX_LOG_ERROR,
                  "Unable to create RPC context for communication with the service Result is %_r (%_z)", &r,
                  &r);
        return false;
    }
    return true;
}

// Copes with a start that stopped halfway: if enabling the mport failed, wx and qx are set but
// mport is not, so only qx_cleanup and wxUninitialize run.
void uninitialize(Started& started)
{
    if (VP::g_hServiceRpcContext != nullptr) {
        RpcCloseContext(VP::g_hServiceRpcContext);
        VP::g_hServiceRpcContext = nullptr;
    }
    if (started.mport)
        qx_rpc_disable_mport(VP_RPC_MPORT);
    if (started.qx)
        qx_cleanup();
    if (started.wx)
        wxUninitialize();
}

// Each path is used in two forms: display text for the log lines, and the unchanged bytes for the
// request, so a name that is not valid text still reaches the service exactly.
int run(const talvek::tools::MountKovaArgs& args)
{
    const std::string device = VP::DisplayTextOfBytes(args.device);
    const std::string mount_point = VP::DisplayTextOfBytes(args.mount_point);
    MOUNT_LOG(QX_LOG_ALWAYS, "Mounting: '%s' on '%s'", device.c_str(), mount_point.c_str());
    // Looked at only when the call returns false, to choose the exit status.
    unsigned result = 0;
    // The mount point's bytes cross to the service as they are.
    if (VP::svc_MountPoolInternal(VP::PathFromBytes(args.device), VP::PathFromBytes(args.mount_point),
                                  args.force ? unsigned{VP_MOUNT_FORCE} : 0u, &result)) {
        MOUNT_LOG(QX_LOG_ALWAYS, "Mounting: '%s' on '%s' succeeded.", device.c_str(), mount_point.c_str());
        return 0;
    }
    MOUNT_LOG(QX_LOG_WARNING, "svc_MountPoolInternal() failed.");
    // Access denied is reported as busy (16) and wrong credentials as 80; every other failure, an
    // unreachable service included, ends as 22.
    if (qx_is_code(result, QX_CODE_ACCESS_DENIED))
        return kStatusBusy;
    if (qx_is_code(result, QX_CODE_WRONG_CREDENTIALS))
        return kStatusAuth;
    return kStatusInvalid;
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fputs("Only root can invoke me\n", stderr);
        return 1;
    }
    Started started;
    initialize(started); // a failure is logged; the service call then fails

    // The program's own name is dropped, so the parser sees only what followed it.
    const talvek::tools::MountKovaArgs args =
        talvek::tools::parse_mount_kova_args(std::vector<std::string>(argv + 1, argv + argc));
    // Logged before the outcome is examined, so the options also show up for a command line that
    // ends in the usage text.
    for (const auto& [letter, value] : args.options)
        MOUNT_LOG(QX_LOG_DEBUG, "option: %c argument: '%s'", letter, value.c_str());
    // A negative status means the parse has not settled the matter and the service must be asked.
    // Zero or more is already the answer: a fake mount arrives as 0 and skips run, a bad option
    // arrives as 22 with usage set.
    int status = args.exit_status;
    if (args.usage) {
        if (args.invalid_option != 0)
            MOUNT_LOG(QX_LOG_WARNING, "Invalid mount option '%c'", args.invalid_option);
        std::fputs(talvek::tools::kMountKovaUsage, stdout);
    } else if (status < 0) {
        status = run(args);
    }
    std::fflush(stdout);
    // Reached on every path once Started exists, whether or not a mount was tried; status was
    // fixed earlier, so releasing things cannot change it.
    uninitialize(started);
    return status;
}
