// Owner-checked condition variables: misuse is ignored, waits answer
// QX_CODE_WAIT_WOKEN/QX_CODE_WAIT_TIMED_OUT.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qx/qx_kcondvar.h"
#include "qx/qx_thread.h"

namespace {

using namespace std::chrono_literals;

// Checks a condition variable that carries its own lock and knows which thread owns it. The
// fixture creates one per test and destroys it at scope end, so each helper thread is joined
// before the test returns. The tests go from ignored misuse by the owner, by other threads and on
// null handles to real waits, where plain variables are shared under the lock and the wait result
// tells a wakeup from a timeout.
struct CondVar {
    CondVar() { EXPECT_FALSE(qx_failed(qx_kcondvar_init(&cv))); }
    ~CondVar() { qx_kcondvar_uninit(cv); }
    qx_kcondvar* cv = nullptr;
};

qx_time milliseconds(std::uint64_t n)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, n);
    return t;
}

// The second lock must not add a level: a single unlock has to free the lock, or the other thread
// would block and the join would hang.
TEST(KcondvarTest, RecursiveLockIsIgnoredNotADeadlock)
{
    CondVar c;
    qx_kcondvar_lock(c.cv);
    qx_kcondvar_lock(c.cv); // logged, returns without locking
    EXPECT_EQ(qx_kcondvar_is_owner(c.cv), 1);
    qx_kcondvar_unlock(c.cv);
    EXPECT_EQ(qx_kcondvar_is_owner(c.cv), 0);
    std::thread other([&] {
        qx_kcondvar_lock(c.cv); // free after one unlock
        qx_kcondvar_unlock(c.cv);
    });
    other.join();
}

TEST(KcondvarTest, OtherThreadsCannotUnlockOrWaitOnIt)
{
    CondVar c;
    qx_kcondvar_lock(c.cv);
    // Starts as success so that the failure checked below can only come from the timed wait.
    qx_result timed = qx_success();
    std::thread other([&] {
        qx_kcondvar_unlock(c.cv); // not the owner: ignored
        qx_kcondvar_wait(c.cv);   // returns at once
        const qx_time t = milliseconds(1);
        timed = qx_kcondvar_timedwait(c.cv, &t);
    });
    other.join();
    // Read after the join, which makes the other thread's plain write visible here.
    EXPECT_TRUE(qx_failed(timed) && qx_is_code(timed, QX_CODE_GENERIC));
    // The stray unlock and both waits left this thread's ownership untouched.
    EXPECT_EQ(qx_kcondvar_is_owner(c.cv), 1);
    qx_kcondvar_unlock(c.cv);
}

TEST(KcondvarTest, MisuseOfANullHandleIsHarmless)
{
    qx_kcondvar_lock(nullptr);
    qx_kcondvar_unlock(nullptr);
    qx_kcondvar_wait(nullptr);
    qx_kcondvar_unlock_wakeup_all(nullptr);
    const qx_time t = milliseconds(1);
    EXPECT_TRUE(qx_is_code(qx_kcondvar_timedwait(nullptr, &t), QX_CODE_GENERIC));
    EXPECT_FALSE(qx_failed(qx_kcondvar_uninit(nullptr)));
}

TEST(KcondvarTest, TimedWaitAnswersTimeoutOrWoken)
{
    CondVar c;
    qx_kcondvar_lock(c.cv);
    // A missing time is refused even for the owner, and the lock is still held for the next wait.
    EXPECT_TRUE(qx_is_code(qx_kcondvar_timedwait(c.cv, nullptr), QX_CODE_INVALID_ARGUMENT));
    const qx_time ten = milliseconds(10);
    const auto start = std::chrono::steady_clock::now();
    const qx_result r = qx_kcondvar_timedwait(c.cv, &ten);
    EXPECT_FALSE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_WAIT_TIMED_OUT));
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    EXPECT_EQ(qx_kcondvar_is_owner(c.cv), 1); // held again after the wait

    // Under a microsecond counts as one microsecond, not as "no time".
    qx_time tiny{};
    qx_time_setNanoseconds(&tiny, 500);
    EXPECT_TRUE(qx_is_code(qx_kcondvar_timedwait(c.cv, &tiny), QX_CODE_WAIT_TIMED_OUT));
    qx_kcondvar_unlock(c.cv);

    // Plain bool, because it is read and written only with the lock held.
    bool flag = false;
    std::atomic<bool> waiting{false};
    qx_result woken = qx_success();
    std::thread waiter([&] {
        qx_kcondvar_lock(c.cv);
        // Set while holding the lock, which this thread then gives up only inside the timed wait.
        // Whoever sees it and gets the lock therefore knows that the wait has begun.
        waiting = true;
        const qx_time long_wait = milliseconds(60000);
        // The loop covers wakeups without a change of flag. Flag is still false on the first
        // check, so woken is set at least once.
        while (!flag)
            woken = qx_kcondvar_timedwait(c.cv, &long_wait);
        EXPECT_EQ(qx_kcondvar_is_owner(c.cv), 1);
        qx_kcondvar_unlock(c.cv);
    });
    while (!waiting)
        std::this_thread::sleep_for(1ms);
    qx_kcondvar_lock(c.cv); // the waiter is inside its wait once we hold it
    flag = true;
    qx_kcondvar_unlock_wakeup_single(c.cv);
    waiter.join();
    EXPECT_TRUE(qx_is_code(woken, QX_CODE_WAIT_WOKEN));
}

TEST(KcondvarTest, WakeupAllReleasesEveryWaiter)
{
    CondVar c;
    bool go = false;
    // Guarded by the lock like go, so neither needs to be atomic.
    int waiting = 0;
    std::thread waiters[3];
    for (std::thread& t : waiters) {
        t = std::thread([&] {
            qx_kcondvar_lock(c.cv);
            ++waiting;
            while (!go)
                qx_kcondvar_wait(c.cv);
            qx_kcondvar_unlock(c.cv);
        });
    }
    // Leaves the loop still holding the lock. A count of 3 then means that all three threads have
    // released it by waiting, so none can miss the wakeup below.
    for (;;) {
        qx_kcondvar_lock(c.cv);
        if (waiting == 3)
            break;
        qx_kcondvar_unlock(c.cv);
        std::this_thread::sleep_for(1ms);
    }
    go = true;
    // Waking just one would leave two threads asleep and hang the joins.
    qx_kcondvar_unlock_wakeup_all(c.cv);
    for (std::thread& t : waiters)
        t.join();
}

} // namespace
