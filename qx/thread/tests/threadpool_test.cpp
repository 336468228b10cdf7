// Thread pools: growth up to the maximum, queueing at the maximum, destroy
// with and without the queued items, and submit during destroy.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_thread.h"
#include "qx/qx_threadpool.h"

namespace {

using namespace std::chrono_literals;

// Items block on a gate until the test opens it; the worker records every
// item it is given.
struct Workload {
    std::mutex lock;
    std::condition_variable changed;
    bool gate_open = false;
    int running = 0;
    std::vector<int> runs = std::vector<int>(16, 0);

    static void worker(void* context, void* item)
    {
        auto* self = static_cast<Workload*>(context);
        int index = static_cast<int>(reinterpret_cast<std::intptr_t>(item));
        std::unique_lock guard(self->lock);
        ++self->runs[index];
        ++self->running;
        self->changed.notify_all();
        self->changed.wait(guard, [&] { return self->gate_open; });
        --self->running;
        self->changed.notify_all();
    }
    void open()
    {
        std::lock_guard guard(lock);
        gate_open = true;
        changed.notify_all();
    }
    // Waits (bounded) until `predicate` holds.
    template <class P> bool wait_for(P predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, predicate);
    }
};

void* item(int index)
{
    return reinterpret_cast<void*>(std::intptr_t{index});
}

class ThreadPoolTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qx_thread_use();
        ASSERT_FALSE(qx_failed(qx_init()));
    }
    // qx_cleanup returns only when every runtime thread has returned.
    void TearDown() override { qx_cleanup(); }

    static std::pair<std::uint32_t, std::uint32_t> counts(qx_thread_pool* pool)
    {
        std::uint32_t threads = 0, idle = 0;
        EXPECT_FALSE(qx_failed(qx_thread_pool_get_counts(pool, &threads, &idle)));
        return {threads, idle};
    }
};

TEST_F(ThreadPoolTest, RunsInitialThreadsAtOnceAndGrowsWhenAllAreBusy)
{
    Workload work;
    qx_thread_pool* pool = nullptr;
    ASSERT_FALSE(qx_failed(
        qx_thread_pool_create(Workload::worker, &work, 3, 30, nullptr, QX_THREAD_CLASS_NORMAL, &pool)));
    EXPECT_EQ(counts(pool), std::make_pair(3u, 3u));

    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(qx_failed(qx_thread_pool_submit_work(pool, item(i))));
    ASSERT_TRUE(work.wait_for([&] { return work.running == 3; }));
    EXPECT_EQ(counts(pool).first, 3u) << "three items must not start a fourth thread";

    ASSERT_FALSE(qx_failed(qx_thread_pool_submit_work(pool, item(3))));
    ASSERT_TRUE(work.wait_for([&] { return work.running == 4; })) << "a fourth thread runs the fourth item";
    EXPECT_EQ(counts(pool).first, 4u);

    work.open();
    ASSERT_TRUE(work.wait_for([&] { return work.running == 0; }));
    EXPECT_EQ(qx_thread_pool_destroy(pool, 0), qx_success());
}

TEST_F(ThreadPoolTest, PoolAtItsMaximumQueuesUntilAThreadIsFree)
{
    Workload work;
    qx_thread_pool* pool = nullptr;
    ASSERT_FALSE(qx_failed(
        qx_thread_pool_create(Workload::worker, &work, 1, 2, nullptr, QX_THREAD_CLASS_NORMAL, &pool)));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(qx_failed(qx_thread_pool_submit_work(pool, item(i))));
    // Both threads block in their items, so the third cannot have started.
    ASSERT_TRUE(work.wait_for([&] { return work.running == 2; }));
    EXPECT_EQ(counts(pool), std::make_pair(2u, 0u));
    {
        std::lock_guard guard(work.lock);
        EXPECT_EQ(work.runs[2], 0);
    }
    work.open();
    ASSERT_TRUE(work.wait_for([&] { return work.runs[2] == 1 && work.running == 0; }));
    EXPECT_EQ(qx_thread_pool_destroy(pool, 0), qx_success());
}

// Destroy while one item runs and four wait: with the flag every queued item
// reaches the worker exactly once, without it none does.
class ThreadPoolDestroyTest : public ThreadPoolTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadPoolDestroyTest, QueuedItemsRunOnceOrAreDropped)
{
    const bool run_queued = GetParam() != 0;
    Workload work;
    qx_thread_pool* pool = nullptr;
    ASSERT_FALSE(qx_failed(
        qx_thread_pool_create(Workload::worker, &work, 1, 1, nullptr, QX_THREAD_CLASS_NORMAL, &pool)));
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(qx_failed(qx_thread_pool_submit_work(pool, item(i))));
    ASSERT_TRUE(work.wait_for([&] { return work.running == 1; }));

    EXPECT_EQ(qx_thread_pool_destroy(pool, GetParam()), qx_success()); // returns at once
    work.open();
    qx_cleanup(); // every pool thread has left: the pool is freed
    ASSERT_FALSE(qx_failed(qx_init()));

    std::lock_guard guard(work.lock);
    EXPECT_EQ(work.runs[0], 1);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(work.runs[i], run_queued ? 1 : 0) << "item " << i;
}

INSTANTIATE_TEST_SUITE_P(RunQueuedFlag, ThreadPoolDestroyTest, ::testing::Values(0, 1));

TEST_F(ThreadPoolTest, SubmitToAPoolBeingDestroyedFailsWith12)
{
    Workload work;
    qx_thread_pool* pool = nullptr;
    ASSERT_FALSE(qx_failed(
        qx_thread_pool_create(Workload::worker, &work, 1, 1, nullptr, QX_THREAD_CLASS_NORMAL, &pool)));
    ASSERT_FALSE(qx_failed(qx_thread_pool_submit_work(pool, item(0))));
    ASSERT_TRUE(work.wait_for([&] { return work.running == 1; }));
    // The busy thread keeps the pool alive past destroy.
    ASSERT_EQ(qx_thread_pool_destroy(pool, 1), qx_success());
    qx_result result = qx_thread_pool_submit_work(pool, item(1));
    EXPECT_TRUE(qx_failed(result));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_INVALID_ARGUMENT));
    work.open();
    qx_cleanup();
    ASSERT_FALSE(qx_failed(qx_init()));
    std::lock_guard guard(work.lock);
    EXPECT_EQ(work.runs[1], 0);
}

} // namespace
