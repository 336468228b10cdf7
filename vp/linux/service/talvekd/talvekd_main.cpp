// talvekd: the service host. Starts the runtime and the service library,
// reads the pool definitions, starts the service threads, volume monitoring
// and mounts the pools that should be mounted, and serves until SIGTERM or
// SIGINT; mounted pools stay mounted (kova serves them).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/service_notify.h"
#include "platform/stop_signals.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"
#include "talvekd_hooks.h"
#include "talvekd_volume_watch.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_bodies.h"
#include "vplib/vp_vplib_init.h"

namespace talvek::talvekd {
// The pool definitions are loaded once the library is up, then share
// polling starts; it stops before the library goes.
Hooks g_hooks{[] { return vp_impl_ReloadAllPools(nullptr); }, start_share_polling, stop_share_polling};
} // namespace talvek::talvekd

namespace {

using namespace std::chrono_literals;
using talvek::talvekd::g_hooks;

// The service asks a running TalvekUI to refresh when pools or members come
// and go; a window that does not answer in time is passed over.
constexpr std::uint32_t kGuiTimeoutMs = 500;

// Whether the kernel-call node `name` exists in the run folder.
bool node_present(const char* name)
{
    struct stat st {};
    return ::stat(talvek::path_of(talvek::PathKind::Run, name).c_str(), &st) == 0;
}

// The process that serves a missing node, for the exit message.
const char* missing_process()
{
    if (!node_present("talvek_fs.lpc"))
        return "kova";
    if (!node_present("talvek_kovabd.lpc"))
        return "kovabd";
    return nullptr;
}

// Starts the library; while kova's or kovabd's node is missing it retries for
// 10 s. Answers the last result; `missing` names the absent process, if any.
qx_result start_library(const char** missing)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // A node that was missing when the start began counts, though it
        // may have appeared by the time the start failed.
        const char* missing_before = missing_process();
        qx_result r = qx_VPLib_Initialize();
        *missing = qx_failed(r) ? (missing_before != nullptr ? missing_before : missing_process()) : nullptr;
        if (qx_succeeded(r) || *missing == nullptr || std::chrono::steady_clock::now() >= deadline)
            return r;
        std::this_thread::sleep_for(250ms);
    }
}

int serve()
{
    vp_InstallServiceBodies();
    // Removing pools unmounts them, share polling remounts them.
    talvek::service::connect_rooms();
    // Callers wait until the pools and their mount points are read back
    // (start_volume_watch), so that none sees a mounted pool as not mounted.
    vp_rpc_hold_callers();
    const char* missing = nullptr;
    qx_result r = start_library(&missing);
    if (qx_failed(r)) {
        if (missing != nullptr)
            std::fprintf(stderr, "talvekd: %s is not running (its kernel-call node is missing)\n", missing);
        else
            std::fprintf(stderr, "talvekd: the service library did not start (0x%08X)\n", r);
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "The service library did not start Result is %_r (%_z)", &r,
                &r);
        return 1;
    }
    if (g_hooks.reload_all_pools != nullptr) {
        qx_result loaded = g_hooks.reload_all_pools();
        if (qx_failed(loaded))
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Reading the pool definitions failed Result is %_r (%_z)",
                    &loaded, &loaded);
    }
    // No window running is no failure: each request then fails on its own.
    (void)VP::InitializeGUIConnection(kGuiTimeoutMs);
    talvek::talvekd::g_pool_disk_callbacks = {vplib_isPool, vplib_processExternalMount,
                                              vplib_processExternalUnmount};
    talvek::talvekd::start_volume_watch();
    bool polling = false;
    if (g_hooks.start_share_polling != nullptr) {
        qx_result started = g_hooks.start_share_polling();
        polling = qx_succeeded(started);
        if (!polling)
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                    "The share polling thread did not start Result is %_r (%_z)", &started, &started);
    }
    talvek::notify_service_ready();
    const int signal_number = talvek::wait_for_stop_signal();
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Signal %d received; stopping.", signal_number);
    talvek::talvekd::stop_volume_watch();
    if (polling && g_hooks.stop_share_polling != nullptr)
        g_hooks.stop_share_polling();
    (void)VP::UninitializeGUIConnection();
    r = qx_VPLib_Uninitialize();
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Shut-down failed Result is %_r (%_z)", &r, &r);
    return signal_number > 0 ? 0 : 1;
}

} // namespace

int main()
{
    if (!talvek::block_stop_signals()) {
        std::fputs("talvekd: cannot block SIGTERM and SIGINT\n", stderr);
        return 1;
    }
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);

    qx_log_use("file:///var/log/talvekd.log");
    qx_thread_use();
    qx_messaging_use(0, 0);
    qx_rpc_use();
    qx_result result = qx_init();
    if (qx_failed(result)) {
        std::fprintf(stderr, "talvekd: the runtime did not start (0x%08X)\n", result);
        return 1;
    }
    // Mounts, unmounts and refused mounts are reported to the administrator here.
    if (qx_failed(qx_userlog_init("file:///var/log/talvek.log")))
        std::fputs("talvekd: the user log did not open\n", stderr);
    const int status = serve();
    qx_userlog_uninit();
    qx_cleanup();
    return status;
}
