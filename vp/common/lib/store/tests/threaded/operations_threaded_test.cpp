/*
 * Runs the store's public setters on several pools at once while another thread enumerates all
 * pools and reads from them. Each worker keeps to one pool, so the calls meet only inside the
 * store. Failures on the threads go into one atomic counter, which is checked after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../store_test_support.h"

namespace {

using namespace storetest;

using OperationThreads = StoreTest;

// Each worker changes its own pool while the monitor enumerates every pool
// under the lock and reads what it needs for one decision.
TEST_F(OperationThreads, SettersOnSeveralPoolsWhileEnumerating)
{
    constexpr int kPools = 3;
    std::vector<VP_POOL_HANDLE> pools;
    for (int i = 0; i < kPools; ++i) {
        VP_POOL_HANDLE p = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&p)));
        ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(p, ("Pool " + std::to_string(i)).c_str())));
        // Seeds 0x40, 0x50 and 0x60 lie 16 apart, so the 16-byte GUIDs share no byte values.
        const QXGUID g = guid_of(static_cast<std::uint8_t>(0x40 + 16 * i));
        VP_MEMBER_HANDLE m = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(p, nullptr, &g, 1, &m)));
        pools.push_back(p);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kPools; ++i)
        workers.emplace_back([&, i] {
            VP_POOL_HANDLE p = pools[static_cast<std::size_t>(i)];
            for (std::uint32_t round = 1; round <= 30; ++round) {
                VP_MEMBER_HANDLE m = nullptr;
                // 1 + round % 4 stays within 1 to 4: round 3 gives 4, round 4 gives 1. As m starts
                // null each round, the cursor yields the pool's first member.
                if (qx_failed(vpd_SetPoolStrategy(p, 1 + round % 4)) || qx_failed(vpd_GetMember(p, &m)) ||
                    qx_failed(vpd_SetMemberPriority(m, round)) ||
                    qx_failed(vpd_SetMemberColour(m, "00A33D")) ||
                    qx_failed(vpd_SetMemberMountPath(m, round % 2 ? "/mnt/x" : nullptr)))
                    ++wrong;
            }
        });
    std::thread monitor([&] {
        while (!stop) {
            vpd_AcquireVPDefLock();
            // The comma expression advances the cursor before each test. The lock spans the whole
            // walk, so pool and values belong to one state.
            for (VP_POOL_HANDLE p = nullptr; vpd_GetPool(&p), p != nullptr;) {
                std::uint32_t strategy = 0, online = 0;
                qx_char* name = nullptr;
                // Each pool has one member, so more than one online is wrong.
                if (qx_failed(vpd_GetPoolStrategy(p, &strategy)) ||
                    qx_failed(vpd_GetNumberOfOnlineMembers(p, &online)) ||
                    qx_failed(vpd_GetPoolName(p, &name)) || online > 1)
                    ++wrong;
                qx_memory_deallocate(name);
            }
            vpd_ReleaseVPDefLock();
        }
    });
    for (auto& w : workers)
        w.join();
    // Set only after the workers are joined, so the monitor can run alongside every round.
    stop = true;
    monitor.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
