/*
 * Checks the busy list of pools and the volume list through their public calls. The busy list
 * tests swap in a clock they advance by hand, so expiry is tested to the millisecond without
 * waiting. The fixture installs that clock before the list is initialized and supplies pools from
 * a test store. The volume list test stands alone and sets up its own list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service_test_support.h"
#include "vplib/vp_busy_list.h"

namespace {

using namespace talvek::service::test;

// Not reset between tests. Each test only moves it forward and relies on differences, so the
// starting value does not matter.
std::atomic<std::uint64_t> g_now_ms{1000000};
std::atomic<bool> g_clock_fails{false};
qx_result fake_uptime(qx_time* now)
{
    if (g_clock_fails)
        return qx_error(QX_CODE_UNEXPECTED);
    now->unit = QX_TIME_UNIT_MILLISECONDS;
    now->count = g_now_ms;
    now->kind = QX_TIME_ABSOLUTE;
    return qx_success();
}

class BusyList : public ::testing::Test {
  protected:
    void SetUp() override
    {
        talvek::service::set_busy_list_clock(fake_uptime);
        ASSERT_TRUE(qx_succeeded(vp_InitPoolBusyList()));
        pool_ = store_.pool();
    }
    void TearDown() override
    {
        // The list is shut down while the fake clock is still installed; only then is the clock
        // taken away.
        vp_UninitPoolBusyList();
        talvek::service::set_busy_list_clock(nullptr);
        g_clock_fails = false;
    }
    static std::uint32_t query(VP_POOL_HANDLE pool)
    {
        // 99 is none of the statuses expected here, so a query that leaves the output unwritten
        // makes the comparison fail.
        std::uint32_t status = 99;
        EXPECT_TRUE(qx_succeeded(vp_PoolBusyListQuery(pool, &status)));
        return status;
    }
    static std::int32_t being_released(VP_MEMBER_HANDLE m)
    {
        // Starts at -1, which would count as set, so an unwritten flag cannot pass for a cleared
        // one.
        std::int32_t flag = -1;
        EXPECT_TRUE(qx_succeeded(vpd_GetMemberBeingReleased(m, &flag)));
        return flag;
    }
    StoreFixture store_;
    VP_POOL_HANDLE pool_ = nullptr;
};

TEST_F(BusyList, ExpiresAt5001MillisecondsNotBefore)
{
    EXPECT_EQ(query(pool_), 0u); // never added
    ASSERT_TRUE(qx_succeeded(vp_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING)));
    g_now_ms += 4000;
    ASSERT_TRUE(qx_succeeded(vp_PoolBusyListHeartbeat(pool_)));
    g_now_ms += 5000;
    // 9000 ms after the add but exactly 5000 after the heartbeat, so still busy: the heartbeat
    // restarted the period. One more millisecond makes 5001 and the entry is gone.
    EXPECT_EQ(query(pool_), 1u);
    g_now_ms += 1;
    EXPECT_EQ(query(pool_), 0u);
    EXPECT_TRUE(qx_is_code(vp_PoolBusyListHeartbeat(pool_), QX_CODE_GENERIC) &&
                qx_failed(vp_PoolBusyListHeartbeat(pool_)));
    EXPECT_TRUE(qx_is_code(vp_PoolBusyListRemove(pool_), QX_CODE_NOT_FOUND));
}

TEST_F(BusyList, AnExpiredMemberReleaseClearsTheFlags)
{
    const VP_MEMBER_HANDLE a = store_.member(pool_, 1), b = store_.member(pool_, 0x21);
    // The first round is the control: an expired optimizing entry leaves both flags at 1. The
    // second sets them again and expects the expiry of a member release to clear them.
    for (std::uint32_t status : {VP_POOL_BUSY_OPTIMIZING, VP_POOL_BUSY_RELEASING_MEMBER}) {
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberBeingReleased(a, 1)));
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberBeingReleased(b, 1)));
        ASSERT_TRUE(qx_succeeded(vp_PoolBusyListAdd(pool_, status)));
        g_now_ms += VP_POOL_BUSY_EXPIRY_MS;
        EXPECT_EQ(query(pool_), 0u);
        const bool kept = status != VP_POOL_BUSY_RELEASING_MEMBER;
        EXPECT_EQ(being_released(a) != 0, kept) << status;
        EXPECT_EQ(being_released(b) != 0, kept) << status;
    }
}

TEST_F(BusyList, AddReplacesRemoveAndClear)
{
    VP_POOL_HANDLE other = store_.pool();
    ASSERT_TRUE(qx_succeeded(vp_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING)));
    ASSERT_TRUE(qx_succeeded(vp_PoolBusyListAdd(pool_, VP_POOL_BUSY_RELEASING_MEMBER)));
    ASSERT_TRUE(qx_succeeded(vp_PoolBusyListAdd(other, VP_POOL_BUSY_OPTIMIZING)));
    // Reads 2, the status of the second add, which shows that it replaced the first.
    EXPECT_EQ(query(pool_), 2u);
    EXPECT_TRUE(qx_succeeded(vp_PoolBusyListRemove(pool_)));
    EXPECT_TRUE(qx_is_code(vp_PoolBusyListRemove(pool_), QX_CODE_NOT_FOUND)) << "one entry only";
    EXPECT_EQ(query(other), 1u);
    vp_PoolBusyListClear();
    EXPECT_EQ(query(other), 0u);
}

TEST_F(BusyList, AnEntryWithoutAClockReadingNeverExpires)
{
    // The clock fails only during the add, leaving the entry without a start time. With the clock
    // working again and 60000 ms passed, the pool still reads as busy.
    g_clock_fails = true;
    ASSERT_TRUE(qx_succeeded(vp_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING)));
    g_clock_fails = false;
    g_now_ms += 60000;
    EXPECT_EQ(query(pool_), 1u);
}

// Four threads make 2000 adds for one pool. A single remove must then empty the list, so the
// second one finds nothing.
TEST_F(BusyList, ConcurrentAddsLeaveOneEntry)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                vp_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(qx_succeeded(vp_PoolBusyListRemove(pool_)));
    EXPECT_TRUE(qx_is_code(vp_PoolBusyListRemove(pool_), QX_CODE_NOT_FOUND));
}

TEST(VolumeList, AddFindRemove)
{
    ASSERT_TRUE(qx_succeeded(vp_volume_list_initialize()));
    // Only the addresses of these two matter: they serve as distinct contexts that the lookups can
    // be told apart by.
    int a = 0, b = 0;
    ASSERT_TRUE(qx_succeeded(vp_volume_list_add(guid_of(1), &a)));
    ASSERT_TRUE(qx_succeeded(vp_volume_list_add(guid_of(2), &b)));
    ASSERT_TRUE(qx_succeeded(vp_volume_list_add(guid_of(1), &b))); // duplicates allowed, the first answers
    void* context = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_volume_list_get_context(guid_of(1), &context)));
    EXPECT_EQ(context, &a);
    // Takes out just the first entry for this GUID, so the later duplicate, with &b, answers next.
    ASSERT_TRUE(qx_succeeded(vp_volume_list_remove(guid_of(1))));
    ASSERT_TRUE(qx_succeeded(vp_volume_list_get_context(guid_of(1), &context)));
    EXPECT_EQ(context, &b);
    EXPECT_TRUE(qx_is_code(vp_volume_list_get_context(guid_of(9), &context), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(vp_volume_list_remove(guid_of(9)), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_succeeded(vp_volume_list_uninitialize()));
    // GUID 2 was never removed, so not finding it shows that shutting down emptied the list.
    EXPECT_TRUE(qx_is_code(vp_volume_list_get_context(guid_of(2), &context), QX_CODE_DOES_NOT_EXIST));
}

} // namespace
