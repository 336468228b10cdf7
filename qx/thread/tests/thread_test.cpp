// Threads, mutexes, condition variables, events and sleep.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Polls `done` for up to 10 s; the tests never rely on it taking any less.
template <class F> bool eventually(F done)
{
    const auto end = clock_type::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds succeeds without
    // sleeping. It may run many times and has to tolerate that.
    while (!done()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Starts the modules before each test and cleans them up afterwards. A test that calls
// qx_cleanup() itself calls start() again if it still needs them.
class Threads : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override { qx_cleanup(); }
    static void start()
    {
        qx_thread_use();
        qx_condvar_use();
        ASSERT_TRUE(qx_succeeded(qx_init()));
    }
};

TEST_F(Threads, MutexExcludesAndRecursiveMutexCountsDepth)
{
    qx_mutex m;
    ASSERT_TRUE(qx_succeeded(qx_mutex_init(&m)));
    long counter = 0; // guarded by m; TSan reports any unguarded access
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                qx_mutex_lock(&m);
                ++counter;
                qx_mutex_unlock(&m);
            }
        });
    for (auto& th : threads)
        th.join();
    // Four threads of 10,000 increments each; a lost update would make the sum smaller.
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(qx_succeeded(qx_mutex_uninit(&m)));

    qx_mutex_recursive rm;
    ASSERT_TRUE(qx_succeeded(qx_mutex_recursive_init(&rm)));
    for (int i = 0; i < 3; ++i)
        qx_mutex_recursive_lock(&rm);
    EXPECT_EQ(rm.depth, 3u);
    EXPECT_TRUE(pthread_equal(rm.owner, pthread_self()));
    // The refused unlock must change nothing, or the three unlocks below would not match the three
    // locks.
    std::thread([&] { qx_mutex_recursive_unlock(&rm); }).join(); // not the owner: refused
    EXPECT_EQ(rm.depth, 3u);
    for (int i = 0; i < 3; ++i)
        qx_mutex_recursive_unlock(&rm);
    EXPECT_EQ(rm.depth, 0u);
    EXPECT_EQ(rm.owner, pthread_t{});
    // A plain bool is enough, because join() orders the write before the read.
    bool other_locked = false;
    std::thread([&] {
        qx_mutex_recursive_lock(&rm);
        other_locked = rm.depth == 1;
        qx_mutex_recursive_unlock(&rm);
    }).join();
    EXPECT_TRUE(other_locked) << "left free";
    EXPECT_TRUE(qx_succeeded(qx_mutex_recursive_uninit(&rm)));
}

TEST_F(Threads, TimedWaitUnderAMillisecondWaitsOneAndTimesOut)
{
    qx_condvar* cv = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_condvar_init(&cv)));
    qx_time times[3];
    qx_time_setMilliseconds(&times[0], 0);
    qx_time_setMicroseconds(&times[1], 500);
    qx_time_setMilliseconds(&times[2], 20);
    // Zero and 500 microseconds both count as one millisecond, hence 1000 for the first two; 20 ms
    // stays 20,000.
    const std::chrono::microseconds at_least[] = {
        std::chrono::microseconds(1000), std::chrono::microseconds(1000), std::chrono::microseconds(20000)};
    for (int i = 0; i < 3; ++i) {
        qx_condvar_lock(cv);
        const auto start = clock_type::now();
        qx_result r = qx_condvar_timedwait(cv, &times[i]);
        const auto waited = clock_type::now() - start;
        qx_condvar_unlock(cv);
        EXPECT_TRUE(qx_succeeded(r)) << i;
        EXPECT_TRUE(qx_is_code(r, QX_CODE_WAIT_TIMED_OUT)) << i << std::hex << " " << r;
        EXPECT_GE(waited, at_least[i]) << i;
    }
    // In milliseconds this is 18,446,744,073,709,552,000, which is 385 more than 64 bits can hold,
    // so the conversion fails before any wait.
    qx_time absurd{QX_TIME_UNIT_SECONDS, 18446744073709552ull, QX_TIME_RELATIVE};
    qx_condvar_lock(cv);
    EXPECT_TRUE(qx_is_code(qx_condvar_timedwait(cv, &absurd), QX_CODE_OVERFLOW))
        << "conversion failures are returned";
    // The failed call left the lock held, so it is released here as after a normal wait.
    qx_condvar_unlock(cv);
    EXPECT_TRUE(qx_succeeded(qx_condvar_uninit(cv)));
}

TEST_F(Threads, TimedWaitWokenReturns92WithTheLockHeld)
{
    qx_condvar* cv = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_condvar_init(&cv)));
    int state = 0; // guarded by the condition variable's mutex
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        qx_condvar_lock(cv); // acquired only once the waiter waits
        state = 1;
        qx_condvar_unlock_wakeup_single(cv);
    });
    qx_time long_wait{};
    qx_time_setSeconds(&long_wait, 60);
    qx_condvar_lock(cv);
    // Set with the lock held. The waker may see it at once but cannot get the mutex until the wait
    // gives it up, so the wakeup cannot come too early.
    waiting = true;
    qx_result r = QX_RESULT_INVALID;
    // The loop absorbs wakeups without a signal. It runs at least once, as state cannot change
    // before the first wait, so r always holds a real result.
    while (state == 0)
        r = qx_condvar_timedwait(cv, &long_wait);
    state = 2; // written under the lock the wait gave back
    qx_condvar_unlock(cv);
    waker.join();
    EXPECT_TRUE(qx_is_code(r, QX_CODE_WAIT_WOKEN)) << std::hex << r;
    EXPECT_EQ(state, 2);
    EXPECT_TRUE(qx_succeeded(qx_condvar_uninit(cv)));
}

TEST_F(Threads, WakeupAllReleasesEveryWaiter)
{
    qx_condvar* cv = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_condvar_init(&cv)));
    bool go = false;
    // Like go, guarded by the condition variable's mutex.
    int waiting = 0;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            qx_condvar_lock(cv);
            ++waiting;
            while (!go)
                qx_condvar_wait(cv);
            qx_condvar_unlock(cv);
            ++released;
        });
    // A thread counts itself and starts waiting without giving up the lock in between. Reading 4
    // under the lock therefore means that all four have entered the wait.
    ASSERT_TRUE(eventually([&] {
        qx_condvar_lock(cv);
        const bool all = waiting == 4;
        qx_condvar_unlock(cv);
        return all;
    }));
    qx_condvar_lock(cv);
    go = true;
    qx_condvar_unlock_wakeup_all(cv);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(released.load(), 4);
    EXPECT_TRUE(qx_succeeded(qx_condvar_uninit(cv)));
}

TEST_F(Threads, OneEventSetReleasesOneWaiter)
{
    qx_event* event = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_event_create(&event)));
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            qx_event_wait(event);
            ++released;
        });
    // The pause only makes the usual order likely. The checks hold without it, because a set with
    // no waiter is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let both block
    ASSERT_TRUE(qx_succeeded(qx_event_set(event)));
    ASSERT_TRUE(eventually([&] { return released.load() >= 1; }));
    // Gives a second waiter time to slip through, if one set could release two.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released.load(), 1) << "the second waiter waits again";
    // The first signal has been taken by now, since a waiter got past its wait; otherwise this set
    // would merge with it.
    ASSERT_TRUE(qx_succeeded(qx_event_set(event)));
    for (auto& th : waiters)
        th.join();
    EXPECT_EQ(released.load(), 2);

    // A set without a waiter stays until a wait takes it; reset clears it.
    ASSERT_TRUE(qx_succeeded(qx_event_set(event)));
    ASSERT_TRUE(qx_succeeded(qx_event_set(event))); // already signalled: nothing more
    // Takes the one signal left by the two sets above.
    ASSERT_TRUE(qx_succeeded(qx_event_wait(event)));
    ASSERT_TRUE(qx_succeeded(qx_event_set(event)));
    ASSERT_TRUE(qx_succeeded(qx_event_reset(event)));
    std::atomic<bool> passed{false};
    std::thread late([&] {
        qx_event_wait(event);
        passed = true;
    });
    // Time for the late thread to pass wrongly if the reset had not cleared the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(passed.load()) << "a reset event does not release";
    qx_event_set(event);
    late.join();
    EXPECT_TRUE(qx_succeeded(qx_event_destroy(event)));
}

// Shared by the test and its threads, hence the atomic counters. It lives on the test's stack, so
// the threads must be finished or joined before the test returns.
struct counter_context {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::chrono::milliseconds work{0};
};

void count_and_sleep(void* context)
{
    auto* c = static_cast<counter_context*>(context);
    ++c->started;
    std::this_thread::sleep_for(c->work);
    // Counted last, so a finished count means that the work is over.
    ++c->finished;
}

TEST_F(Threads, StopJoinsEveryRunningThread)
{
    counter_context c;
    c.work = std::chrono::milliseconds(50);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(qx_succeeded(qx_thread_start(count_and_sleep, &c)));
    // The count is read right after this without polling, so the check passes only if the cleanup
    // itself waits for all eight.
    qx_cleanup();
    EXPECT_EQ(c.finished.load(), 8) << "the thread module's stop waits for every procedure";

    start(); // and the module starts again
    ASSERT_TRUE(qx_succeeded(qx_thread_start(count_and_sleep, &c)));
    qx_cleanup();
    EXPECT_EQ(c.finished.load(), 9);
    // Leaves the modules running for TearDown() to clean up.
    start();
}

TEST_F(Threads, FinishedThreadsRecycleTheirRecords)
{
    counter_context c;
    // Each round waits for its procedure before the next one starts, so the threads come one after
    // another instead of piling up.
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(qx_succeeded(qx_thread_start(count_and_sleep, &c)));
        ASSERT_TRUE(eventually([&] { return c.finished.load() == round + 1; }));
    }
}

struct stopping_context {
    qx_event* go = nullptr;
    counter_context never;
    std::atomic<qx_result> inner{QX_RESULT_INVALID};
};

// Blocks a module thread until the test lets it go, then tries to start another from inside. By
// then the module is stopping, so the start must be refused.
void start_while_stopping(void* context)
{
    auto* s = static_cast<stopping_context*>(context);
    qx_event_wait(s->go);
    s->inner = qx_thread_start(count_and_sleep, &s->never);
}

TEST_F(Threads, StartWhileStoppingIsRefusedAndNeverRuns)
{
    stopping_context s;
    ASSERT_TRUE(qx_succeeded(qx_event_create(&s.go)));
    ASSERT_TRUE(qx_succeeded(qx_thread_start(start_while_stopping, &s)));

    // Stop the thread module on another thread; it blocks joining our thread.
    std::thread stopper([] { qx_thread_get_init_descriptor()->uninit(); });
    counter_context probe;
    qx_result refused = qx_success();
    // Probes started before the stop takes hold may succeed and run, so this repeats until one is
    // refused. The module cannot finish stopping meanwhile, as its thread still waits for s.go.
    ASSERT_TRUE(eventually([&] {
        refused = qx_thread_start(count_and_sleep, &probe);
        return qx_failed(refused);
    }));
    // Only now may the blocked thread go on; its own start attempt therefore falls within the
    // stop.
    qx_event_set(s.go);
    stopper.join();

    EXPECT_TRUE(qx_is_code(refused, QX_CODE_GENERIC));
    const qx_result inner = s.inner.load();
    EXPECT_TRUE(qx_failed(inner));
    EXPECT_TRUE(qx_is_code(inner, QX_CODE_GENERIC));
    EXPECT_EQ(s.never.started.load(), 0);
    // The number of early probes depends on timing, so the test compares the two counts and
    // expects no fixed number.
    EXPECT_EQ(probe.finished.load(), probe.started.load()) << "probes that did start were joined";
    qx_event_destroy(s.go);
}

// Does not use the fixture, so no module is started here.
TEST(ThreadsStopped, StartOutsideTheModuleIsRefused)
{
    counter_context c;
    EXPECT_TRUE(qx_is_code(qx_thread_start(count_and_sleep, &c), QX_CODE_GENERIC));
    EXPECT_EQ(c.started.load(), 0);
}

struct nice_context {
    // Outside the range of nice values, -20 to 19, so a procedure that never ran is noticed.
    std::atomic<int> nice{-100};
};

// On Linux a nice value belongs to a thread, so the thread's own id is passed to read its value
// and not that of the main thread.
void record_nice(void* context)
{
    errno = 0;
    static_cast<nice_context*>(context)->nice =
        getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST_F(Threads, ClassesBecomeNiceValuesAndNeverFailAStart)
{
    // The expected values are relative to this, as the test itself may run at a changed nice
    // value.
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    nice_context low, normal, high;
    ASSERT_TRUE(qx_succeeded(qx_thread_start_ex(record_nice, QX_THREAD_CLASS_LOW, &low)));
    ASSERT_TRUE(qx_succeeded(qx_thread_start_ex(record_nice, QX_THREAD_CLASS_NORMAL, &normal)));
    ASSERT_TRUE(qx_succeeded(qx_thread_start_ex(record_nice, QX_THREAD_CLASS_HIGH, &high)));
    // An unknown class must not fail the start. It shares the context of the normal thread, so the
    // check below expects the base value from whichever stored last.
    ASSERT_TRUE(qx_succeeded(qx_thread_start_ex(record_nice, 77, &normal)));
    // Joins all four threads, so the stored values are final.
    qx_cleanup();
    // Nice values end at 19: a base of 0 gives 5, a base of 17 gives 19.
    EXPECT_EQ(low.nice.load(), std::min(base + 5, 19));
    EXPECT_EQ(normal.nice.load(), base);
    // Lowering a nice value needs a privilege, so an unchanged value is accepted too.
    EXPECT_LE(high.nice.load(), base) << "raised when permitted, else unchanged";
    start();
}

TEST_F(Threads, MutexModuleIsReferenceCountedAndSpinlockPullsItIn)
{
    qx_init_descriptor* mutex = qx_mutex_get_init_descriptor();
    EXPECT_STREQ(mutex->name, "mutex");
    qx_result again = mutex->init(); // started once already by qx_init
    EXPECT_TRUE(qx_succeeded(again));
    EXPECT_TRUE(qx_is_code(again, QX_CODE_NOP));
    // Gives back only the extra reference taken above; the one from qx_init() keeps the attribute
    // alive.
    mutex->uninit();
    qx_mutex m; // still usable: the last reference has not gone
    ASSERT_TRUE(qx_succeeded(qx_mutex_init(&m)));
    qx_mutex_lock(&m);
    qx_mutex_unlock(&m);
    EXPECT_TRUE(qx_succeeded(qx_mutex_uninit(&m)));

    qx_init_descriptor* spin = qx_spinlock_get_init_descriptor();
    EXPECT_STREQ(spin->name, "spinlock");
    EXPECT_EQ(spin->init, nullptr);
    ASSERT_NE(spin->dependencies, nullptr);
    // Calling the listed getter must yield the same static descriptor, not a copy of it.
    EXPECT_EQ(spin->dependencies[0](), mutex);
    EXPECT_EQ(spin->dependencies[1], nullptr);
}

TEST_F(Threads, IdsAndMaySleep)
{
    qx_thread_id self = qx_thread_get_current_thread_id();
    EXPECT_EQ(qx_thread_ids_equal(self, qx_thread_get_current_thread_id()), 1);
    qx_thread_id other{};
    // The main thread is alive throughout, so its id cannot have been reused for this one.
    std::thread([&] { other = qx_thread_get_current_thread_id(); }).join();
    EXPECT_EQ(qx_thread_ids_equal(self, other), 0);
    EXPECT_EQ(qx_thread_may_sleep(), 1);
}

TEST(Sleep, ZeroAndPointsInTimeAreRefused)
{
    qx_time zero{};
    qx_time_setZero(&zero);
    EXPECT_TRUE(qx_is_code(qx_thread_sleep(&zero), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_failed(qx_thread_sleep(&zero)));
    EXPECT_TRUE(qx_is_code(qx_thread_sleep_ms(0), QX_CODE_INVALID_ARGUMENT));
    qx_time point{QX_TIME_UNIT_MICROSECONDS, 5, QX_TIME_ABSOLUTE};
    EXPECT_TRUE(qx_is_code(qx_thread_sleep(&point), QX_CODE_INVALID_ARGUMENT));
    // Far beyond 64 bits once converted to nanoseconds, so the call fails at once and does not
    // sleep.
    qx_time huge{QX_TIME_UNIT_SECONDS, 18446744073709552ull, QX_TIME_RELATIVE};
    EXPECT_TRUE(qx_is_code(qx_thread_sleep(&huge), QX_CODE_OVERFLOW));

    const auto start = clock_type::now();
    EXPECT_TRUE(qx_succeeded(qx_thread_sleep_ms(15)));
    EXPECT_TRUE(qx_succeeded(qx_thread_sleep_us(500)));
    EXPECT_TRUE(qx_succeeded(qx_thread_sleep_ns(1)));
    // 15 ms and 500 microseconds make 15,500; the single nanosecond is left out. Only a lower
    // bound is tested, as a sleep may run longer.
    EXPECT_GE(clock_type::now() - start, std::chrono::microseconds(15500));
}

} // namespace
