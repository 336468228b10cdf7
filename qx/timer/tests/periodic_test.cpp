// Periodic timers: ticking, the immediate first call, missed ticks, shared
// periods, destroy from the call-back, and the refused module stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_timer.h"
#include "timer_fixture.h"

namespace {

using namespace std::chrono_literals;

// Written by the timer's client thread and read by the test thread, so `lock` guards `missed`. The
// three settings after it are set before the timer is created and only read from then on, which is
// why the call-back reads them without the lock.
struct Ticks {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint32_t> missed; // missed-tick counts, one per call
    std::chrono::milliseconds first_call_blocks{0};
    std::uint32_t destroy_flags = 0;
    bool destroy_in_callback = false;

    std::size_t calls()
    {
        std::lock_guard guard(lock);
        return missed.size();
    }
    // `n` is the total since the start, not a number of new calls, so a test that wants two more
    // passes `before + 2`. The result is false if the total is not reached within ten seconds.
    bool wait_calls(std::size_t n)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return missed.size() >= n; });
    }
};

void on_tick(void* user_value, std::uint32_t missed_ticks, qx_timer* timer)
{
    auto* t = static_cast<Ticks*>(user_value);
    bool first = false;
    {
        // The lock covers only the bookkeeping. Sleeping or destroying inside it would block
        // `calls()` and `wait_calls()` on the test thread for as long.
        std::lock_guard guard(t->lock);
        // Has to be read before the push, after which the list is never empty.
        first = t->missed.empty();
        t->missed.push_back(missed_ticks);
        t->changed.notify_all();
    }
    if (first && t->first_call_blocks.count() > 0)
        std::this_thread::sleep_for(t->first_call_blocks);
    if (first && t->destroy_in_callback) {
        EXPECT_EQ(qx_TimerLib_DestroyTimerEx(timer, t->destroy_flags), qx_success());
    }
}

using PeriodicTest = TimerModuleTest;

TEST_F(PeriodicTest, TicksUntilDestroyedAndNeverAfterAWaitingDestroy)
{
    Ticks t;
    qx_timer* timer = nullptr;
    qx_time period = ms(20);
    ASSERT_EQ(qx_TimerLib_CreateTimer(&period, on_tick, &t, &timer), qx_success());
    ASSERT_TRUE(t.wait_calls(3));
    // Returns only after the client thread has reported Stopped, so the count read next is final.
    // The 100 ms sleep spans five periods, enough for a stray call to show.
    ASSERT_EQ(qx_TimerLib_DestroyTimerEx(timer, QX_TIMER_DESTROY_WAIT), qx_success());
    std::size_t calls = t.calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.calls(), calls);
}

TEST_F(PeriodicTest, FireAtOnceCallsRightAwayWithNoMissedTicks)
{
    Ticks t;
    qx_timer* timer = nullptr;
    // With a period of an hour, a call within the ten-second wait can only come from the flag. The
    // flag starts the timer with one unhandled tick, and the call-back is given that count less
    // one: 1 - 1 = 0.
    qx_time hour = ms(3600000);
    ASSERT_EQ(qx_TimerLib_CreateTimerEx(&hour, QX_TIMER_FIRE_AT_ONCE, on_tick, &t, &timer), qx_success());
    ASSERT_TRUE(t.wait_calls(1));
    EXPECT_EQ(t.missed[0], 0u);
    ASSERT_EQ(qx_TimerLib_DestroyTimerEx(timer, QX_TIMER_DESTROY_WAIT), qx_success());
}

TEST_F(PeriodicTest, SlowCallbackIsCalledNextWithTheTicksItMissed)
{
    Ticks t;
    // The server's thread keeps counting ticks while the call-back sleeps. If ten are waiting when
    // it returns, the next call handles them together and reports 10 - 1 = 9.
    t.first_call_blocks = 200ms; // about ten periods
    qx_timer* timer = nullptr;
    qx_time period = ms(20);
    ASSERT_EQ(qx_TimerLib_CreateTimer(&period, on_tick, &t, &timer), qx_success());
    ASSERT_TRUE(t.wait_calls(2));
    EXPECT_GE(t.missed[1], 1u) << "ticks that arrived during the slow call are reported";
    ASSERT_EQ(qx_TimerLib_DestroyTimerEx(timer, QX_TIMER_DESTROY_WAIT), qx_success());
}

TEST_F(PeriodicTest, DestroyingOneOfTwoEqualPeriodTimersKeepsTheOtherTicking)
{
    Ticks a, b;
    qx_timer *ta = nullptr, *tb = nullptr;
    // Equal periods put both timers on one server, whose ticking thread may stop only when its
    // last client is gone.
    qx_time period = ms(20), same = ms(20);
    ASSERT_EQ(qx_TimerLib_CreateTimer(&period, on_tick, &a, &ta), qx_success());
    ASSERT_EQ(qx_TimerLib_CreateTimer(&same, on_tick, &b, &tb), qx_success());
    ASSERT_TRUE(a.wait_calls(1));
    ASSERT_EQ(qx_TimerLib_DestroyTimerEx(ta, QX_TIMER_DESTROY_WAIT), qx_success());
    // Taken after the destroy, so the two further calls must come from ticks sent since then.
    std::size_t before = b.calls();
    EXPECT_TRUE(b.wait_calls(before + 2));
    ASSERT_EQ(qx_TimerLib_DestroyTimer(tb), qx_success());
}

// A call-back may destroy its own timer, with or without the wait flag
// (waiting for its own thread would never end, so it is not waited for).
class PeriodicSelfDestroyTest : public PeriodicTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PeriodicSelfDestroyTest, CallbackDestroysItsOwnTimer)
{
    Ticks t;
    t.destroy_in_callback = true;
    t.destroy_flags = GetParam();
    qx_timer* timer = nullptr;
    qx_time period = ms(10);
    ASSERT_EQ(qx_TimerLib_CreateTimer(&period, on_tick, &t, &timer), qx_success());
    // The call is recorded before the call-back destroys the timer, so this can return while the
    // destroy is still under way. The sleep then covers ten periods in which a surviving timer
    // would add calls.
    ASSERT_TRUE(t.wait_calls(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(DestroyFlags, PeriodicSelfDestroyTest, ::testing::Values(0u, QX_TIMER_DESTROY_WAIT));

TEST_F(PeriodicTest, ModuleStopIsRefusedWhileATimerExists)
{
    Ticks t;
    qx_timer* timer = nullptr;
    qx_time period = ms(20);
    ASSERT_EQ(qx_TimerLib_CreateTimer(&period, on_tick, &t, &timer), qx_success());
    qx_init_descriptor* timer_module = qx_timer_get_init_descriptor();
    // The stop function is called directly. It asks the periodic part first and returns its
    // failure before either module thread is told to stop.
    EXPECT_TRUE(qx_failed(timer_module->uninit()));
    std::size_t before = t.calls();
    EXPECT_TRUE(t.wait_calls(before + 2)) << "the refused stop leaves the timer running";
    ASSERT_EQ(qx_TimerLib_DestroyTimerEx(timer, QX_TIMER_DESTROY_WAIT), qx_success());
}

} // namespace
