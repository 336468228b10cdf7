// The stubs' test hook (stub_support.h, vplib_rpc_testing/answer_hook.h).
#include <atomic>

#include "stub_support.h"
#include "vplib_rpc_testing/answer_hook.h"

namespace {

std::atomic<talvek::vplib::testing::AnswerHook> g_hook{nullptr};

} // namespace

namespace vp_rpc {

void answer_ready(std::uint32_t operation)
{
    if (auto hook = g_hook.load(std::memory_order_relaxed))
        hook(operation);
}

} // namespace vp_rpc

namespace talvek::vplib::testing {

void set_answer_hook(AnswerHook hook)
{
    g_hook.store(hook, std::memory_order_relaxed);
}

} // namespace talvek::vplib::testing
