// The rename probe's test hook (vpcore_rename_probe_hook.h,
// vpcore_testing/rename_probe_hook.h).
#include "vpcore_rename_probe_hook.h"

#include <atomic>

#include "vpcore_testing/rename_probe_hook.h"

namespace {

std::atomic<talvek::vpcore::testing::RenameProbeHook> g_hook{nullptr};

} // namespace

void vpcore_rename_probe_made()
{
    if (auto hook = g_hook.load(std::memory_order_relaxed))
        hook();
}

namespace talvek::vpcore::testing {

void set_rename_probe_hook(RenameProbeHook hook)
{
    g_hook.store(hook, std::memory_order_relaxed);
}

} // namespace talvek::vpcore::testing
