/*
 * Reports the same four volumes as appearing and disappearing from two threads while a third
 * enumerates the pool. Only the members' online state may change, never the membership. Wrong
 * answers and wrong member counts are added to one atomic counter, read after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../store_test_support.h"

namespace {

using namespace storetest;
using namespace vpstore;

using VolumeThreads = StoreTest;

// The volume thread and the scan report volumes coming and going while the
// monitor enumerates under the lock: every member it sees belongs to the
// pool it enumerates, and every answer is one of the volume answers.
TEST_F(VolumeThreads, AppearAndDisappearWhileEnumerating)
{
    // Declared first so that it is destroyed last, after the threads that use it have been joined.
    FakeEnvironment env;
    VP_POOL_HANDLE pool = add_pool(1, "A");
    std::vector<std::unique_ptr<TmpfsMount>> volumes;
    const QXGUID pool_guid = guid_of(1);
    const std::uint32_t address = 1;
    for (std::uint8_t i = 0; i < 4; ++i) {
        add_member(pool, static_cast<std::uint8_t>(0x40 + 16 * i));
        volumes.push_back(std::make_unique<TmpfsMount>(root_.join("vol/" + std::to_string(i))));
        // Each file names both the member and pool A, so an appearance matches by identity.
        write_file(
            volumes.back()->path() + "/.VolumeGUID.vpg",
            identity_bytes(guid_of(static_cast<std::uint8_t>(0x40 + 16 * i)), &pool_guid, "A", &address));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    auto churn = [&](bool appear) {
        for (int round = 0; round < 100; ++round)
            for (auto& v : volumes) {
                const qx_result r = appear ? vpd_VolumeAppear(v->path().c_str(), 0, nullptr)
                                           : vpd_VolumeDisappear(v->path().c_str());
                // The pool is never mounted, so a match answers QX_CODE_MEMBER_OF_UNMOUNTED_POOL.
                // A disappearance finds no member when the path is already offline, which gives
                // QX_CODE_NOT_POOLED.
                if (!qx_is_code(r, QX_CODE_MEMBER_OF_UNMOUNTED_POOL) && !qx_is_code(r, QX_CODE_NOT_POOLED))
                    ++wrong;
            }
    };
    std::thread up(churn, true);
    std::thread down(churn, false);
    std::thread monitor([&] {
        while (!stop) {
            vpd_AcquireVPDefLock();
            for (VP_POOL_HANDLE p = nullptr; vpd_GetPool(&p), p != nullptr;) {
                VP_MEMBER_HANDLE m = nullptr;
                int count = 0;
                while (qx_succeeded(vpd_GetMember(p, &m)) && m != nullptr)
                    ++count;
                // Nothing adds or removes members during the run, so each walk must count 4.
                if (count != 4)
                    ++wrong;
                // The answer depends on timing and is ignored; the call only has to run alongside
                // the changes.
                vpd_IsPoolConsistent(p);
            }
            vpd_ReleaseVPDefLock();
        }
    });
    up.join();
    down.join();
    stop = true;
    monitor.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
