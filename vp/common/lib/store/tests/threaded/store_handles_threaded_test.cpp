/*
 * Creates and removes pools on one thread while three others use the latest handle they saw,
 * without holding the lock between reading it and using it. A lookup may succeed or answer
 * QX_CODE_INVALID_HANDLE; any other result, or a member of a different pool, counts as wrong. The
 * pools left at the end are counted as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../store_test_support.h"

namespace {

using storetest::guid_of;
using storetest::StoreTest;
using namespace vpstore;

using StoreThreads = StoreTest;

// Pools come and go on one thread while others use handles they kept without
// the lock: an old handle is answered QX_CODE_INVALID_HANDLE, never with a newer pool.
TEST_F(StoreThreads, KeptHandlesGoStaleNeverWrong)
{
    std::vector<VP_POOL_HANDLE> retired;
    std::atomic<bool> stop{false};
    std::atomic<VP_POOL_HANDLE> latest{nullptr};
    std::atomic<int> wrong{0};

    std::thread churn([&] {
        for (int i = 0; i < 300; ++i) {
            // The seed wraps at 256, so round 256 reuses seed 0: GUIDs repeat, but handles must
            // still differ.
            VP_POOL_HANDLE h = add_pool(static_cast<std::uint8_t>(i), nullptr, false);
            add_member(h, static_cast<std::uint8_t>(0x80 + i % 64));
            // Published before the removal below, so users can hold a handle just as it goes
            // stale.
            latest.store(h);
            StoreLock lock;
            if (i % 2 == 0) {
                // Must come before UnlinkPool, because the GUID is read through the pool and its
                // handle finds nothing afterwards.
                RemoveMemberFromPoolMembersList(pool_of(h)->members.front()->guid);
                UnlinkPool(pool_of(h));
            }
        }
        stop = true;
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop) {
                VP_POOL_HANDLE h = latest.load();
                if (h == nullptr)
                    continue;
                VP_MEMBER_HANDLE m = nullptr;
                const qx_result r = vpd_GetMember(h, &m);
                if (qx_succeeded(r)) {
                    // Valid: the member really belongs to that pool.
                    vpd_AcquireVPDefLock();
                    MemberDef* member = MemberHandleIsValid(m, false);
                    // A null member is fine: the pool may have been removed between vpd_GetMember
                    // and taking the lock.
                    if (member != nullptr && HandleOf(member->parent) != h)
                        ++wrong;
                    vpd_ReleaseVPDefLock();
                } else if (!qx_is_code(r, QX_CODE_INVALID_HANDLE)) {
                    ++wrong;
                }
                VP_POOL_HANDLE cursor = nullptr;
                // Held over the whole walk, so no pool can vanish between the step and the check.
                vpd_AcquireVPDefLock();
                for (vpd_GetPool(&cursor); cursor != nullptr; vpd_GetPool(&cursor))
                    if (PoolHandleIsValid(cursor, false) == nullptr)
                        ++wrong;
                vpd_ReleaseVPDefLock();
            }
        });
    }
    churn.join();
    for (auto& u : users)
        u.join();
    EXPECT_EQ(wrong.load(), 0);
    int alive = 0;
    VP_POOL_HANDLE cursor = nullptr;
    for (vpd_GetPool(&cursor); cursor != nullptr; vpd_GetPool(&cursor))
        ++alive;
    // Even rounds of the 300 remove their pool again, so the 150 odd ones remain.
    EXPECT_EQ(alive, 150);
}

} // namespace
