// The share polling thread of talvekd: its context, its start once the pool
// definitions are loaded and its stop before the library is uninitialised.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "qx/qx_allocation_guard.h"
#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "talvekd_hooks.h"
#include "vplib/vp_share_polling.h"

namespace talvek::talvekd {

namespace {

std::atomic<std::uint32_t> g_stop{0};
std::mutex g_exit;
std::recursive_mutex g_pass;
VP_SHARE_POLLING_THREAD_CONTEXT g_context;
std::thread g_thread;

} // namespace

qx_result start_share_polling()
{
    g_stop = 0;
    g_context = {};
    g_context.stop = &g_stop;
    g_context.exit_mutex = &g_exit;
    g_context.pass_mutex = &g_pass;
    try {
        return qx_guard_allocation_as(
            [] {
                g_thread = std::thread(vp_NetworkSharePollingThreadProc, &g_context);
                return qx_success();
            },
            [] { return qx_error(QX_CODE_OUT_OF_MEMORY); });
    } catch (const std::system_error&) {
        return qx_error(QX_CODE_UNEXPECTED);
    }
}

void stop_share_polling()
{
    g_stop = 1;
    if (g_thread.joinable())
        g_thread.join(); // within one pass and its sleep
}

} // namespace talvek::talvekd
