#include "talvekd_volume_watch.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "qx/qx_log.h"
#include "vplib/vp_volume_events.h"

namespace talvek::talvekd {

PoolDiskCallbacks g_pool_disk_callbacks;

namespace {

std::atomic<std::uint32_t> g_monitor_stop{0};
std::mutex g_monitor_mutex;
VP_LOG_THREAD_CONTEXT g_monitor_context{&g_monitor_stop, &g_monitor_mutex};
std::thread g_monitor;
bool g_notifying = false;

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
    r = vp_MountAllPools(nullptr);
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Mounting the pools failed Result is %_r (%_z)", &r, &r);
}

void stop_volume_watch()
{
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
