// The test hook of a verified move's steps (move_step_hook.h, move_step.h).
#include "move_step.h"

namespace VP::files_internal {

std::atomic<files_testing::MoveStepHook> g_move_step_hook{nullptr};

} // namespace VP::files_internal

namespace VP::files_testing {

void SetMoveStepHook(MoveStepHook hook)
{
    files_internal::g_move_step_hook.store(hook, std::memory_order_relaxed);
}

} // namespace VP::files_testing
