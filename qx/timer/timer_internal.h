// Pieces of the timer module that its start and stop put together.
#pragma once

#include <chrono>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_time.h"
#include "qx/qx_timer.h"

namespace talvek::qx::timers {

using Clock = std::chrono::steady_clock;

// A relative qx_time as a duration (the conversion's failure is returned).
qx_result to_nanoseconds(const qx_time* time, std::chrono::nanoseconds* out);

// Creates a one-shot timer due at `due` (qx_timer_create_one_shot with the
// due time already computed; tests use it to make equal due times).
qx_result create_one_shot_at(Clock::time_point due, bool run_on_timer_thread, qx_one_shot_callback callback,
                             void* context, std::uint32_t* out_id);

// One-shot part: the timer thread and the pending list.
qx_result one_shot_start();
// Stops the timer thread and fires every pending timer on the calling thread.
void one_shot_stop();

// Periodic part: the dead-clients thread.
qx_result periodic_start();
// Refused (logged, failure) while periodic timers exist.
qx_result periodic_may_stop();
void periodic_stop();

} // namespace talvek::qx::timers
