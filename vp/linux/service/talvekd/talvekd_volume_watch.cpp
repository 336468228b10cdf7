#include "talvekd_volume_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "qx/qx_log.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_volume_events.h"

namespace talvek::talvekd {

PoolDiskCallbacks g_pool_disk_callbacks;

namespace {

std::atomic<std::uint32_t> g_monitor_stop{0};
std::mutex g_monitor_mutex;
VP_LOG_THREAD_CONTEXT g_monitor_context{&g_monitor_stop, &g_monitor_mutex};
std::thread g_monitor;
bool g_notifying = false;

// The watch over kova: a kova that ended leaves dead mounts that no mount
// table event announces, so they are looked for every second.
constexpr auto kKovaWatchPeriod = std::chrono::seconds(1);
std::mutex g_kova_watch_mutex;
std::condition_variable g_kova_watch_wake;
bool g_kova_watch_stop = false;
std::thread g_kova_watch;

void kova_watch()
{
    std::unique_lock lock(g_kova_watch_mutex);
    while (!g_kova_watch_wake.wait_for(lock, kKovaWatchPeriod, [] { return g_kova_watch_stop; })) {
        lock.unlock();
        const qx_result r = vp_RecoverPoolMounts(false);
        if (qx_failed(r) && !qx_is_code(r, QX_CODE_REMOTE_DOWN))
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                    "Recovering the pools of an ended kova failed Result is %_r (%_z)", &r, &r);
        lock.lock();
    }
}

} // namespace

void start_volume_watch()
{
    g_monitor_stop = 0;
    try {
        g_monitor = std::thread(vp_LogThreadProc, &g_monitor_context);
    } catch (const std::system_error& e) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "The monitor thread did not start, errno = %d",
                e.code().value());
    }
    const PoolDiskCallbacks& c = g_pool_disk_callbacks;
    qx_result r = vp_volume_notify_init(c.is_pool, c.pool_mounted, c.pool_unmounted);
    g_notifying = qx_succeeded(r);
    if (!g_notifying)
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Volume notification did not start Result is %_r (%_z)", &r,
                &r);
    // Mounts found dead are cleared (and their pools mounted again), live
    // ones give the store their mount points back.
    r = vp_RecoverPoolMounts(true);
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Recovering the pool mounts failed Result is %_r (%_z)", &r,
                &r);
    // Answered already unless the recovery left early (kova not serving:
    // its mounts are dead, and the watch below clears them).
    vp_rpc_answer_callers();
    r = vp_MountAllPools(nullptr);
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Mounting the pools failed Result is %_r (%_z)", &r, &r);
    g_kova_watch_stop = false;
    try {
        g_kova_watch = std::thread(kova_watch);
    } catch (const std::system_error& e) {
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "The kova watch did not start, errno = %d", e.code().value());
    }
}

void stop_volume_watch()
{
    {
        std::lock_guard guard(g_kova_watch_mutex);
        g_kova_watch_stop = true;
    }
    g_kova_watch_wake.notify_all();
    if (g_kova_watch.joinable())
        g_kova_watch.join();
    if (g_notifying)
        vp_volume_notify_uninit();
    g_notifying = false;
    g_monitor_stop = 1;
    if (g_monitor.joinable())
        g_monitor.join();
    // Automount threads may poll for long; they end here, before the runtime's clean-up.
    vp_StopAutoMountThreads();
}

} // namespace talvek::talvekd
