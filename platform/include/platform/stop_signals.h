// SIGTERM and SIGINT for the serving programs: blocked in every thread and
// taken by one sigwait, so a stop runs on the main thread, in order.
#pragma once

#include <signal.h>

namespace talvek {

// The set {SIGTERM, SIGINT}.
sigset_t stop_signals();

// Resets both to their default action (a shell that starts a program in the
// background leaves SIGINT ignored) and blocks them in the calling thread,
// which every thread it starts inherits. False when they cannot be blocked.
bool block_stop_signals();

// Waits for SIGTERM or SIGINT; the signal's number, or -1 on an error.
int wait_for_stop_signal();

} // namespace talvek
