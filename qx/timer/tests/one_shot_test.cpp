// One-shot timers: delay, firing order, cancel (with and without waiting),
// and the module stop that fires whatever is still pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../timer_internal.h"
#include "qx/qx_init.h"
#include "qx/qx_timer.h"
#include "timer_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records the order of call-backs and lets a call-back block on a gate.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    // A tag is added only once its call-back is past the gate, so a call-back still held there is
    // not counted yet.
    std::vector<std::uint32_t> fired; // context values, in firing order
    std::vector<std::thread::id> threads;
    // Open by default, so call-backs run straight through. A test that wants to hold one closes
    // the gate before it creates the timer.
    bool gate_open = true;
    bool in_callback = false;

    // The predicate runs with the lock held, so it reads the fields directly and must not lock
    // again. After 10 seconds the result is false, so a timer that never fires fails the test
    // instead of hanging it.
    template <class P> bool wait_for(P predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, predicate);
    }
};

// Passed by address as the timer's context, so it and its recorder must outlive the call-back.
struct Tagged {
    Recorder* recorder;
    std::uint32_t tag;
};

void record(std::uint32_t, void* context)
{
    auto* tagged = static_cast<Tagged*>(context);
    Recorder& r = *tagged->recorder;
    std::unique_lock guard(r.lock);
    r.in_callback = true;
    r.changed.notify_all();
    // The wait releases the lock, which lets the test see in_callback and open the gate while this
    // thread is held here.
    r.changed.wait(guard, [&] { return r.gate_open; });
    r.fired.push_back(tagged->tag);
    r.threads.push_back(std::this_thread::get_id());
    r.in_callback = false;
    r.changed.notify_all();
}

using OneShotTest = TimerModuleTest;

TEST_F(OneShotTest, FiresOnceAfterItsDelay)
{
    Recorder r;
    Tagged a{&r, 1};
    Clock::time_point start = Clock::now();
    std::uint32_t id = 0;
    qx_time delay = ms(100);
    ASSERT_EQ(qx_timer_create_one_shot(&delay, 0, record, &a, &id), qx_success());
    ASSERT_TRUE(r.wait_for([&] { return r.fired.size() == 1; }));
    // The start is read before the timer is created, and only a lower bound is checked, so a slow
    // machine cannot fail this.
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(qx_timer_cancel_one_shot(id, 0), 0) << "a fired timer cannot be cancelled";
}

TEST_F(OneShotTest, ZeroDelayIsRefusedWithTheConversionFailure)
{
    Recorder r;
    Tagged a{&r, 1};
    qx_time zero{};
    qx_time_setZero(&zero);
    qx_result result = qx_timer_create_one_shot(&zero, 1, record, &a, nullptr);
    EXPECT_TRUE(qx_failed(result));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_ZERO));
}

// While the timer thread is held by a call-back, timers fall due; they then
// fire by due time, and of equal due times the one created later first.
TEST_F(OneShotTest, FiresByDueTimeAndEqualDueTimesNewestFirst)
{
    Recorder r;
    Tagged blocker{&r, 0}, first{&r, 1}, second{&r, 2}, early{&r, 3};
    r.gate_open = false;
    qx_time delay = ms(1);
    ASSERT_EQ(qx_timer_create_one_shot(&delay, 1, record, &blocker, nullptr), qx_success());
    // The other timers must be created while the timer thread is held; otherwise the first could
    // fire before the second exists.
    ASSERT_TRUE(r.wait_for([&] { return r.in_callback; }));

    // One absolute time shared by two timers makes their due times exactly equal, which two
    // relative delays could not guarantee.
    Clock::time_point due = Clock::now() + 5ms;
    using talvek::qx::timers::create_one_shot_at;
    ASSERT_EQ(create_one_shot_at(due, true, record, &first, nullptr), qx_success());
    ASSERT_EQ(create_one_shot_at(due, true, record, &second, nullptr), qx_success());
    ASSERT_EQ(create_one_shot_at(due - 1ms, true, record, &early, nullptr), qx_success());
    // All three must be due before the gate opens, so that their order comes from sorting and not
    // from waiting.
    std::this_thread::sleep_until(due);
    {
        std::lock_guard guard(r.lock);
        r.gate_open = true;
        r.changed.notify_all();
    }
    ASSERT_TRUE(r.wait_for([&] { return r.fired.size() == 4; }));
    // The blocker (0) was already running. Tag 3 is due 1 ms before the others, and tag 2 was
    // created after tag 1 for the same time.
    EXPECT_EQ(r.fired, (std::vector<std::uint32_t>{0, 3, 2, 1}));
}

TEST_F(OneShotTest, CancellingAPendingTimerStopsItOnce)
{
    Recorder r;
    Tagged a{&r, 1};
    std::uint32_t id = 0;
    // A minute is far longer than the test needs, so the first cancel finds the timer still
    // pending and returns 1; the second finds nothing and returns 0.
    qx_time delay = ms(60000);
    ASSERT_EQ(qx_timer_create_one_shot(&delay, 1, record, &a, &id), qx_success());
    EXPECT_EQ(qx_timer_cancel_one_shot(id, 0), 1);
    EXPECT_EQ(qx_timer_cancel_one_shot(id, 0), 0);
    EXPECT_EQ(qx_timer_cancel_one_shot(id + 1000, QX_TIMER_CANCEL_WAIT), 0) << "unknown ids are harmless";
    qx_cleanup(); // would fire it if it were still pending
    ASSERT_FALSE(qx_failed(qx_init()));
    EXPECT_TRUE(r.fired.empty());
}

TEST_F(OneShotTest, CancelWithWaitReturnsOnlyAfterTheRunningCallbackReturned)
{
    Recorder r;
    Tagged a{&r, 1};
    r.gate_open = false;
    std::uint32_t id = 0;
    qx_time delay = ms(1);
    ASSERT_EQ(qx_timer_create_one_shot(&delay, 0, record, &a, &id), qx_success());
    ASSERT_TRUE(r.wait_for([&] { return r.in_callback; }));

    std::atomic<bool> cancel_returned{false};
    std::size_t fired_when_returned = 0;
    std::thread canceller([&] {
        // The result is 0 because the call-back has already begun. The count is taken right after
        // the return: 1 shows that the call-back got past the gate first.
        EXPECT_EQ(qx_timer_cancel_one_shot(id, QX_TIMER_CANCEL_WAIT), 0);
        std::lock_guard guard(r.lock);
        fired_when_returned = r.fired.size();
        cancel_returned = true;
    });
    std::this_thread::sleep_for(20ms); // let the canceller block (the check holds either way)
    EXPECT_FALSE(cancel_returned);
    {
        std::lock_guard guard(r.lock);
        r.gate_open = true;
        r.changed.notify_all();
    }
    // The join also makes the plain fired_when_returned safe to read here.
    canceller.join();
    EXPECT_EQ(fired_when_returned, 1u);
}

TEST_F(OneShotTest, ModuleStopFiresPendingTimersOnTheStoppingThread)
{
    Recorder r;
    Tagged late{&r, 1}, later{&r, 2};
    qx_time hour = ms(3600000), two_hours = ms(7200000);
    // Created in the reverse of their due order, so the expected {1, 2} shows that the stop fires
    // by due time and not by creation.
    ASSERT_EQ(qx_timer_create_one_shot(&two_hours, 0, record, &later, nullptr), qx_success());
    ASSERT_EQ(qx_timer_create_one_shot(&hour, 0, record, &late, nullptr), qx_success());
    // The call-backs run inside this call, on this thread, so the gate has to be open: nobody else
    // could open it.
    qx_cleanup();
    EXPECT_EQ(r.fired, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(r.threads,
              (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
    ASSERT_FALSE(qx_failed(qx_init()));
}

} // namespace
