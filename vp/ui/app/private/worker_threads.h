// The exit's wait for the detached workers: a worker reports its end from
// its destructor and then still runs the toolkit's thread exit, so the
// toolkit must not go before it has left.
#pragma once

#include <chrono>
#include <cstddef>

namespace VP_UI {

// The threads of this process that took no name of their own. A detached
// worker keeps the name every thread inherits; the toolkit's helper threads
// (GLib's context, bus and pool threads) name themselves and may idle for
// many seconds before they end, so they are not counted.
std::size_t CountUnnamedThreads();
// Waits until at most `count` unnamed threads are left, or `limit` passed;
// true in the first case.
bool WaitForUnnamedThreadsAtMost(std::size_t count, std::chrono::milliseconds limit);

} // namespace VP_UI
