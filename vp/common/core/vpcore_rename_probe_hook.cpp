// The rename's test hooks (vpcore_rename_probe_hook.h,
// vpcore_testing/rename_probe_hook.h).
#include "vpcore_rename_probe_hook.h"

#include <atomic>

#include "vpcore_testing/rename_probe_hook.h"

namespace {

using talvek::vpcore::testing::RenameProbeHook;

// Both hooks start as null, which means that none is set and that reaching the point does nothing.
std::atomic<RenameProbeHook> g_probe_hook{nullptr};
std::atomic<RenameProbeHook> g_member_hook{nullptr};

void call(const std::atomic<RenameProbeHook>& hook)
{
    // The pointer is loaded once and kept in `set`, so a hook cleared by another thread between
    // the test and the call cannot turn this into a call through null.
    if (auto set = hook.load(std::memory_order_relaxed))
        set();
}

} // namespace

void vpcore_rename_probe_made()
{
    call(g_probe_hook);
}

void vpcore_rename_member_done()
{
    call(g_member_hook);
}

namespace talvek::vpcore::testing {

void set_rename_probe_hook(RenameProbeHook hook)
{
    g_probe_hook.store(hook, std::memory_order_relaxed);
}

void set_rename_member_hook(RenameProbeHook hook)
{
    g_member_hook.store(hook, std::memory_order_relaxed);
}

} // namespace talvek::vpcore::testing
