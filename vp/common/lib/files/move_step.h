// The library's side of the test hook of move_step_hook.h: one load and a
// branch at each step when no test has set it.
#pragma once

#include <atomic>

#include "vplib_files_testing/move_step_hook.h"

namespace VP::files_internal {

using files_testing::MoveStep;

extern std::atomic<files_testing::MoveStepHook> g_move_step_hook;

inline void ReachedMoveStep(MoveStep step)
{
    if (files_testing::MoveStepHook hook = g_move_step_hook.load(std::memory_order_relaxed))
        hook(step);
}

} // namespace VP::files_internal
