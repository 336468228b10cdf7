// Counted threads: refused outside the module's life, waited for at its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "qx/qx_kthread.h"

namespace {

using namespace std::chrono_literals;

// Checks that threads can be started only between init and uninit, and that uninit waits for those
// still running. The thread procedures get a pointer to an atomic counter or a gate on the test's
// stack, which stays valid because uninit returns only once they are done.
void add_one(void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

struct Gate {
    std::promise<void> open;
    // Built from open, so it must be declared after it. A shared future lets several threads wait
    // on one promise.
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> returned{0};
};

void wait_at_gate(void* context)
{
    auto* gate = static_cast<Gate*>(context);
    gate->opened.wait();
    // Counted after the gate opens, so the total shows how many procedures got past the wait.
    ++gate->returned;
}

TEST(KthreadTest, StartsAreRefusedOutsideTheModulesLife)
{
    std::atomic<int> ran{0};
    EXPECT_TRUE(qx_is_code(qx_kthread_start(add_one, &ran), QX_CODE_NO));
    ASSERT_FALSE(qx_failed(qx_kthread_init()));
    ASSERT_FALSE(qx_failed(qx_kthread_start(add_one, &ran)));
    ASSERT_FALSE(qx_failed(qx_kthread_uninit()));
    // No join is needed before this read, since uninit has waited for the thread.
    EXPECT_EQ(ran, 1);
    const qx_result late = qx_kthread_start(add_one, &ran);
    EXPECT_TRUE(qx_failed(late) && qx_is_code(late, QX_CODE_NO));
    EXPECT_EQ(ran, 1);
}

TEST(KthreadTest, StopReturnsOnlyAfterEveryProcedureReturned)
{
    ASSERT_FALSE(qx_failed(qx_kthread_init()));
    Gate gate;
    ASSERT_FALSE(qx_failed(qx_kthread_start(wait_at_gate, &gate)));
    ASSERT_FALSE(qx_failed(qx_kthread_start_ex(wait_at_gate, 3, &gate)));
    // Both threads are held at the gate, so the count cannot drop before this check.
    EXPECT_EQ(qx_kthread_live_count(), 2u);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        qx_kthread_uninit();
        stopped = true;
    });
    // Gives a uninit that fails to wait time to return and be caught.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stopped);
    gate.open.set_value();
    stopper.join();
    EXPECT_EQ(gate.returned, 2);
    EXPECT_EQ(qx_kthread_live_count(), 0u);
}

TEST(KthreadTest, ManyShortThreadsAreAllCounted)
{
    ASSERT_FALSE(qx_failed(qx_kthread_init()));
    std::atomic<int> ran{0};
    for (int i = 0; i < 64; ++i)
        ASSERT_FALSE(qx_failed(qx_kthread_start(add_one, &ran)));
    ASSERT_FALSE(qx_failed(qx_kthread_uninit()));
    EXPECT_EQ(ran, 64);
}

} // namespace
