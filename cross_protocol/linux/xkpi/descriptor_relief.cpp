// The relief asked for when member descriptors run short.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "cp/qx_xkpi_descriptors.h"
#include "xkpi_internal.h"

namespace {

std::atomic<qx_xkpi_descriptor_relief> g_relief{nullptr};
std::atomic<int> g_mark{INT_MAX};

// Gives the descriptor number from which relief is asked for early: an eighth of the soft limit
// below it, but at least 64. A limit of 1024 gives 896, one of 256 gives 192. INT_MAX stands for
// no usable limit.
int mark_of_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return INT_MAX;
    const auto soft = static_cast<int>(limit.rlim_cur);
    return soft - std::max(64, soft / 8);
}

} // namespace

void qx_xkpi_set_descriptor_relief(qx_xkpi_descriptor_relief relief)
{
    g_mark.store(relief != nullptr ? mark_of_limit() : INT_MAX, std::memory_order_relaxed);
    g_relief.store(relief, std::memory_order_release);
}

namespace xkpi {

bool relieve_exhausted()
{
    const qx_xkpi_descriptor_relief relief = g_relief.load(std::memory_order_acquire);
    // The caller may still need the errno of its failed open, which the callback can overwrite.
    const int saved = errno;
    const bool again = relief != nullptr && relief(true);
    errno = saved;
    return again;
}

void note_descriptor(int fd)
{
    // Linux hands out the lowest free number, so a high one means most lower ones are taken.
    if (fd < g_mark.load(std::memory_order_relaxed))
        return;
    if (const qx_xkpi_descriptor_relief relief = g_relief.load(std::memory_order_acquire))
        relief(false);
}

} // namespace xkpi
