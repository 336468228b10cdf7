// Timers on the monotonic clock.
//
// Periodic timers call a call-back again and again with a fixed period;
// timers with the same period share one ticking thread, and every timer has
// its own thread that runs its call-back, so a slow call-back delays nobody
// else. One-shot timers call a call-back once after a delay; they share one
// timer thread that sleeps until the earliest is due.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_init_descriptor;

// ---- Periodic timers ----
struct qx_timer;

// Called with (user value, ticks missed before this call, timer), on the
// timer's own thread, one call at a time, with no lock held.
typedef void (*qx_timer_callback)(void* user_value, std::uint32_t missed_ticks, qx_timer* timer);

// Flags of CreateTimerEx: call the call-back once right away.
inline constexpr std::uint32_t QX_TIMER_FIRE_AT_ONCE = 0x1;
// Flags of DestroyTimerEx: stop the timer's thread now and wait for it (not
// from the timer's own call-back). Without it a call-back may destroy its
// own timer; its thread is stopped and freed later.
inline constexpr std::uint32_t QX_TIMER_DESTROY_WAIT = 0x1;

qx_result qx_TimerLib_CreateTimerEx(const qx_time* period, std::uint32_t flags, qx_timer_callback callback,
                                    void* user_value, qx_timer** out_timer);
qx_result qx_TimerLib_CreateTimer(const qx_time* period, qx_timer_callback callback, void* user_value,
                                  qx_timer** out_timer);
qx_result qx_TimerLib_DestroyTimerEx(qx_timer* timer, std::uint32_t flags);
qx_result qx_TimerLib_DestroyTimer(qx_timer* timer);

// ---- One-shot timers ----
typedef void (*qx_one_shot_callback)(std::uint32_t timer_id, void* context);

// Calls callback(timer id, context) once after `delay`. With
// `run_on_timer_thread` the call-back runs on the shared timer thread (and
// delays every later timer); otherwise on a thread of its own. Of two timers
// due at the same time, the one created later fires first. `out_id` may be null.
qx_result qx_timer_create_one_shot(const qx_time* delay, int run_on_timer_thread,
                                   qx_one_shot_callback callback, void* context, std::uint32_t* out_id);

// Flags of qx_timer_cancel_one_shot: when the call-back is running, wait
// until it has returned.
inline constexpr std::uint32_t QX_TIMER_CANCEL_WAIT = 0x1;

// 1 when the timer was pending and is now cancelled (its call-back never
// runs), 0 otherwise (fired, firing, or unknown).
int qx_timer_cancel_one_shot(std::uint32_t timer_id, std::uint32_t flags);

// ---- Module "timer" (depends on thread, mutex, condvar) ----
qx_init_descriptor* qx_timer_get_init_descriptor();
qx_result qx_timer_use();
