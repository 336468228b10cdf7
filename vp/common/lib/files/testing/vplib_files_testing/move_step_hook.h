// For tests only: a function called at each step of a verified move, so a
// test can stop the moving process exactly there (kill -9) and check what
// recovery makes of it. Nothing but tests includes this header.
#pragma once

#include <signal.h>
#include <unistd.h>

namespace VP::files_testing {

enum class MoveStep {
    CopyOpened = 1,      // the copy exists, unnamed or under its hidden name, still empty
    CopyPartlyWritten,   // some of a file's bytes are in the copy, more are to come
    CopySynced,          // the copy is whole and synced, not yet recorded or named
    IntentRecorded,      // the move's record is synced; the copy has no name yet
    Committed,           // the copy has the item's name and its folder is synced
    BeforeSourceRemoval, // the source is about to go
    SourceSetAside,      // a package source has its hidden name; its tree is about to go
    AfterSourceRemoval,  // the source is gone; the record is still there
};

using MoveStepHook = void (*)(MoveStep step);

// Null (the default) turns the calls off.
void SetMoveStepHook(MoveStepHook hook);

namespace detail {
inline int g_kill_step = 0;
inline int g_kill_countdown = 0;
inline void KillWhenReached(MoveStep step)
{
    if (static_cast<int>(step) == g_kill_step && --g_kill_countdown == 0)
        ::kill(::getpid(), SIGKILL);
}
} // namespace detail

// For a child process doing moves: it dies (SIGKILL, nothing cleaned up) the
// `nth` time it reaches `step`.
inline void KillAtMoveStep(int step, int nth)
{
    detail::g_kill_step = step;
    detail::g_kill_countdown = nth;
    SetMoveStepHook(&detail::KillWhenReached);
}

} // namespace VP::files_testing
