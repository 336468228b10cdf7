// The module "socket": process-wide statistics and SIGPIPE ignored (sends
// also pass MSG_NOSIGNAL, so a gone peer never ends the process).
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_thread.h"
#include "qx/qx_timer.h"
#include "socket_internal.h"

namespace qx_socket_detail {
namespace {

std::mutex statistics_lock;
// One slot per Counter, in the order of the enumerators. qx_socket_get_statistics reads the slots
// by plain index, so a new or moved enumerator needs a change here and there.
std::array<std::uint64_t, 7> statistics{};

// A failure to ignore SIGPIPE is only logged and does not fail the module.
qx_result socket_init()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        char text[128];
        // The GNU strerror_r may return a fixed string and leave the buffer unused, so the
        // returned pointer is logged, not the buffer.
        const char* message = strerror_r(errno, text, sizeof text);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_WARNING, "Cannot ignore SIGPIPE. \"%s\" Exiting.", message);
    }
    qx_socket_reset_statistics();
    return qx_success();
}

qx_result socket_uninit()
{
    return qx_success();
}

} // namespace

void count(Counter counter, std::uint64_t amount)
{
    std::lock_guard guard(statistics_lock);
    statistics[static_cast<std::size_t>(counter)] += amount;
}

} // namespace qx_socket_detail

using namespace qx_socket_detail;

qx_result qx_socket_get_statistics(qx_socket_statistics* out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // One lock for all slots keeps the copy free of half-done updates. Bytes and calls are added
    // in separate steps, though, so a copy may hold the bytes of a call not yet counted.
    std::lock_guard guard(statistics_lock);
    out->connects_finished = statistics[0];
    out->bytes_sent = statistics[1];
    out->sends_completed = statistics[2];
    out->send_calls = statistics[3];
    out->bytes_received = statistics[4];
    out->receives_completed = statistics[5];
    out->receive_calls = statistics[6];
    return qx_success();
}

qx_result qx_socket_reset_statistics()
{
    std::lock_guard guard(statistics_lock);
    statistics.fill(0);
    return qx_success();
}

// Both the descriptor and its null-terminated dependency list are static, so the returned pointer
// stays valid for the life of the process.
qx_init_descriptor* qx_socket_get_init_descriptor()
{
    static const qx_init_descriptor_getter dependencies[] = {
        qx_thread_get_init_descriptor, qx_mutex_get_init_descriptor, qx_condvar_get_init_descriptor,
        qx_timer_get_init_descriptor, nullptr};
    static qx_init_descriptor descriptor;
    descriptor = {"socket", socket_init, socket_uninit, dependencies};
    return &descriptor;
}

qx_result qx_socket_use()
{
    return qx_init_schedule_module_initialization(qx_socket_get_init_descriptor());
}
