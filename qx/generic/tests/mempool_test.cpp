// Item pools: growth in steps up to a maximum, reuse order, the full pool's
// wait or refusal, and refusal of foreign and double frees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "qx/qx_mempool.h"

namespace {

// Destroys the pool even when a failed ASSERT returns from the test early. The null check covers a
// create call that failed. Several tests leave items handed out, so destruction also happens with
// items still in use.
struct pool_guard {
    qx_mempool* pool = nullptr;
    ~pool_guard()
    {
        if (pool != nullptr)
            qx_mempool_destroy(pool);
    }
};

// Counts the items the pool has made, whether free or handed out. Null is passed for the count
// that is not wanted.
std::uint32_t allocated(qx_mempool* pool)
{
    std::uint32_t n = 0;
    qx_mempool_get_counts(pool, nullptr, &n);
    return n;
}

// Counts the items handed out and not yet given back; refused frees must not change it.
std::uint32_t in_use(qx_mempool* pool)
{
    std::uint32_t n = 0;
    qx_mempool_get_counts(pool, &n, nullptr);
    return n;
}

TEST(Mempool, CreateArguments)
{
    // Starts as null and must still be null after the three refusals: a null name, an item size of
    // 0 and a nonzero sixth argument. That is why no guard is needed here.
    qx_mempool* pool = nullptr;
    EXPECT_TRUE(
        qx_is_code(qx_mempool_create(nullptr, 8, 0, 0, 0, 0, nullptr, &pool), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_mempool_create("p", 0, 0, 0, 0, 0, nullptr, &pool), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_mempool_create("p", 8, 0, 0, 0, 1, nullptr, &pool), QX_CODE_NOT_IMPLEMENTED));
    EXPECT_EQ(pool, nullptr);
}

// One row of the growth table. A maximum of 0 sets no limit, and expect_allocated is the number of
// items made after the given number of allocations.
struct growth_case {
    const char* what;
    std::uint32_t step, maximum, allocations;
    std::uint32_t expect_allocated;
};

TEST(Mempool, GrowsInStepsUpToTheMaximum)
{
    // With step 3 and maximum 5, creation makes 3 items and the fourth allocation asks for 3 more,
    // but the total is cut from 6 to 5. The row with 0 allocations shows that the first step is
    // made at creation and is not cut to the maximum: 4 items despite a maximum of 2.
    const growth_case cases[] = {
        {"step 0 starts with 10", 0, 0, 10, 10},
        {"the eleventh allocation grows to 20", 0, 0, 11, 20},
        {"step 3, maximum 5: 3 then 5, not 6", 3, 5, 4, 5},
        {"the first step exceeds the maximum", 4, 2, 0, 4},
        {"step 1 grows one by one", 1, 0, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pool_guard g;
        // The flag turns an unexpectedly full pool into a failed assertion; without it the test
        // would block.
        ASSERT_TRUE(qx_succeeded(qx_mempool_create("grow", 24, QX_MEMPOOL_FAIL_WHEN_FULL, c.step, c.maximum,
                                                   0, nullptr, &g.pool)));
        // A set drops duplicates, so its size equals the number of allocations only if each item
        // was distinct.
        std::set<void*> items;
        for (std::uint32_t i = 0; i < c.allocations; ++i) {
            void* item = nullptr;
            ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &item)));
            std::memset(item, 0xA5, 24); // the whole item is usable (ASan)
            items.insert(item);
        }
        EXPECT_EQ(items.size(), c.allocations) << "every item handed out once";
        EXPECT_EQ(allocated(g.pool), c.expect_allocated);
    }
}

TEST(Mempool, ReturnedItemIsHandedOutNextAndItemsAreAligned)
{
    pool_guard g;
    // An item size of 13 is no multiple of the strictest alignment, so items packed back to back
    // would fail the check below. Step 0 also makes 10 items, which leaves untouched free ones
    // beside the item returned later.
    ASSERT_TRUE(qx_succeeded(qx_mempool_create("reuse", 13, 0, 0, 0, 0, nullptr, &g.pool)));
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &a)));
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &b)));
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &c)));
    for (void* p : {a, b, c})
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    ASSERT_TRUE(qx_succeeded(qx_mempool_deallocate(g.pool, a)));
    void* again = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &again)));
    // Seven never-used items are free as well, yet the one given back last comes out first.
    EXPECT_EQ(again, a);
    EXPECT_EQ(in_use(g.pool), 3u);
}

TEST(Mempool, ForeignAndDoubleFreesAreRefusedAndNeverHandOutALiveItem)
{
    pool_guard g;
    // Step and maximum are both 4, so exactly one of the four items is still free after the three
    // allocations below.
    ASSERT_TRUE(
        qx_succeeded(qx_mempool_create("twice", 32, QX_MEMPOOL_FAIL_WHEN_FULL, 4, 4, 0, nullptr, &g.pool)));
    void* item[3] = {};
    for (void*& p : item)
        ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &p)));

    ASSERT_TRUE(qx_succeeded(qx_mempool_deallocate(g.pool, item[0])));
    EXPECT_TRUE(qx_failed(qx_mempool_deallocate(g.pool, item[0]))) << "already free";
    int local = 0;
    EXPECT_TRUE(qx_failed(qx_mempool_deallocate(g.pool, &local))) << "not an item of the pool";
    // The address lies within the pool's memory but not at the start of an item, so a plain range
    // check would not be enough to refuse it.
    EXPECT_TRUE(qx_failed(qx_mempool_deallocate(g.pool, static_cast<char*>(item[1]) + 8)))
        << "inside an item";
    EXPECT_TRUE(qx_failed(qx_mempool_deallocate(g.pool, nullptr)));
    // Three were handed out and one was validly returned; the four refused frees leave the count
    // at 2.
    EXPECT_EQ(in_use(g.pool), 2u);

    // Fill the pool again: the live items 1 and 2 must not come back out.
    std::set<void*> handed{item[1], item[2]};
    void* p = nullptr;
    // The loop ends only because the pool refuses when full. It should add item 0 and the fourth,
    // unused item to the two live ones, which makes 4.
    while (qx_succeeded(qx_mempool_allocate(g.pool, &p)))
        EXPECT_TRUE(handed.insert(p).second) << "an item was handed out twice";
    EXPECT_EQ(handed.size(), 4u);
}

TEST(Mempool, FullPoolRefusesWithFlagAndWaitsWithout)
{
    pool_guard refusing;
    ASSERT_TRUE(qx_succeeded(
        qx_mempool_create("refuse", 8, QX_MEMPOOL_FAIL_WHEN_FULL, 2, 2, 0, nullptr, &refusing.pool)));
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(refusing.pool, &a)));
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(refusing.pool, &b)));
    // Both items allowed by the maximum of 2 are out, so the third request fails at once.
    qx_result r = qx_mempool_allocate(refusing.pool, &c);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_MEMORY_POOL_FULL));

    pool_guard waiting;
    ASSERT_TRUE(qx_succeeded(qx_mempool_create("wait", 8, 0, 2, 2, 0, nullptr, &waiting.pool)));
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(waiting.pool, &a)));
    ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(waiting.pool, &b)));
    std::atomic<bool> returned{false};
    // A plain pointer is enough, because it is read only after join, which orders the waiter's
    // write before the read.
    void* got = nullptr;
    std::thread waiter([&] {
        EXPECT_TRUE(qx_succeeded(qx_mempool_allocate(waiting.pool, &got)));
        returned = true;
    });
    // Gives the waiter time to reach the full pool. A waiter that starts late also leaves the flag
    // false, so slow scheduling cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "a full pool without the flag waits";
    // This return has to come before join, since it is what lets the waiter's allocation finish.
    ASSERT_TRUE(qx_succeeded(qx_mempool_deallocate(waiting.pool, b)));
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(got, b) << "the item given back is the one handed out";
    // The count is still 2, so the waiter was served by reuse and not by growth past the maximum.
    EXPECT_EQ(allocated(waiting.pool), 2u);
}

TEST(Mempool, ConcurrentUseKeepsItemsExclusive)
{
    pool_guard g;
    ASSERT_TRUE(qx_succeeded(qx_mempool_create("shared", 64, 0, 3, 4, 0, nullptr, &g.pool)));
    // Grown to its maximum first: whether 8 threads ever hold 4 items at
    // once depends on the scheduler, not on the pool.
    void* held[4] = {};
    // Holding all four at once forces the growth from 3 to 4; returning each item before taking
    // the next would never need the fourth.
    for (void*& item : held)
        ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &item)));
    for (void* item : held)
        ASSERT_TRUE(qx_succeeded(qx_mempool_deallocate(g.pool, item)));
    constexpr int k_threads = 8;
    constexpr int k_rounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_rounds; ++i) {
                void* item = nullptr;
                ASSERT_TRUE(qx_succeeded(qx_mempool_allocate(g.pool, &item)));
                // An item handed out twice would show another thread's mark.
                auto* mark = static_cast<int*>(item);
                *mark = t;
                // Yielding between writing and checking the mark gives another thread the chance
                // to overwrite it if the item were shared.
                std::this_thread::yield();
                ASSERT_EQ(*mark, t);
                ASSERT_TRUE(qx_succeeded(qx_mempool_deallocate(g.pool, item)));
            }
        });
    }
    // The counts are only settled once each thread has returned its last item, so all are joined
    // before the checks.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(in_use(g.pool), 0u);
    EXPECT_EQ(allocated(g.pool), 4u) << "8 threads share 4 items, waiting when full, never growing past them";
}

} // namespace
