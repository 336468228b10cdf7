// The per-pool mount lock: one holder per pool, the second step of a mount
// runs under the first step's hold only for the disk and mount point it was
// admitted for, and closing the admission waits for that second step.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "pool_mount_lock_internal.h"
#include "pool_mount_support_internal.h"
#include "temp_root.h"

namespace {

using talvek::service::PoolFacts;
using talvek::service::PoolMountHold;
using talvek::service::SecondStepHold;

QXGUID pool_guid(std::uint8_t seed)
{
    QXGUID g{};
    g.bytes[0] = seed;
    return g;
}

TEST(PoolMountLock, OneHolderPerPoolOthersUnhindered)
{
    std::atomic<bool> released{false};
    std::future<bool> waiter;
    {
        PoolMountHold first(pool_guid(1));
        // Another pool is not held up.
        {
            PoolMountHold other(pool_guid(2));
        }
        waiter = std::async(std::launch::async, [&] {
            PoolMountHold second(pool_guid(1));
            return released.load();
        });
        released = true;
    }
    EXPECT_TRUE(waiter.get());
}

TEST(PoolMountLock, TheAdmittedSecondStepRunsUnderTheFirstHold)
{
    // mount(8) hands the helper the resolved mount point.
    talvek::testing::TempRoot root;
    const std::string real = root.join("Volumes/P");
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(root.join("Volumes"), root.join("Linked"));
    const struct {
        std::string admitted, asked;
    } cases[] = {
        {"/Volumes/P", "/Volumes/P"}, {root.join("Linked/P"), real}, {root.join("Volumes/./P"), real}};
    PoolFacts facts;
    for (const auto& c : cases) {
        PoolMountHold first(pool_guid(3));
        first.admit_second_step("/dev/kovabd0", c.admitted, facts);
        auto second = std::async(std::launch::async, [&] {
            SecondStepHold hold(pool_guid(3), "/dev/kovabd0", c.asked);
            // The second step takes the first step's facts.
            return hold.admitted() && hold.facts() == &facts;
        });
        EXPECT_TRUE(second.get()) << c.admitted;
        first.close_second_step();
    }
}

// A second step that names its pool by handle joins the first step of that
// pool admitting its disk and mount point, without reading the pool's GUID;
// with no such first step it holds nothing and waits for nothing.
TEST(PoolMountLock, ASecondStepJoinsByPoolHandle)
{
    int pool_record = 0, other_record = 0;
    const auto pool = reinterpret_cast<VP_POOL_HANDLE>(&pool_record);
    const auto other = reinterpret_cast<VP_POOL_HANDLE>(&other_record);
    PoolFacts facts;
    facts.pool = pool;
    PoolMountHold first(pool_guid(6));
    first.admit_second_step("/dev/kovabd0", "/Volumes/P", facts);
    const struct {
        VP_POOL_HANDLE pool;
        const char* device;
        const char* mount_point;
    } strangers[] = {{other, "/dev/kovabd0", "/Volumes/P"},
                     {pool, "/dev/kovabd1", "/Volumes/P"},
                     {pool, "/dev/kovabd0", "/Volumes/Q"}};
    for (const auto& c : strangers) {
        SecondStepHold hold(c.pool, c.device, c.mount_point);
        EXPECT_FALSE(hold.admitted()) << c.device << " " << c.mount_point;
        EXPECT_EQ(hold.facts(), nullptr);
    }
    {
        SecondStepHold hold(pool, "/dev/kovabd0", "/Volumes/P");
        EXPECT_TRUE(hold.admitted());
        EXPECT_EQ(hold.facts(), &facts);
    }
    first.close_second_step();
    SecondStepHold late(pool, "/dev/kovabd0", "/Volumes/P");
    EXPECT_FALSE(late.admitted()) << "the admission closed";
}

TEST(PoolMountLock, OtherSecondStepsWaitForTheLock)
{
    const struct {
        const char* device;
        const char* mount_point;
        bool close_first;
    } cases[] = {
        {"/dev/kovabd1", "/Volumes/P", false}, // another disk
        {"/dev/kovabd0", "/Volumes/Q", false}, // another mount point
        {"/dev/kovabd0", "/Volumes/P", true},  // after the admission closed
    };
    PoolFacts facts;
    for (const auto& c : cases) {
        std::atomic<bool> released{false};
        std::future<bool> second;
        {
            PoolMountHold first(pool_guid(4));
            first.admit_second_step("/dev/kovabd0", "/Volumes/P", facts);
            if (c.close_first)
                first.close_second_step();
            second = std::async(std::launch::async, [&] {
                SecondStepHold hold(pool_guid(4), c.device, c.mount_point);
                return !hold.admitted() && released.load();
            });
            released = true;
        }
        EXPECT_TRUE(second.get()) << c.device << " " << c.mount_point;
    }
}

TEST(PoolMountLock, ClosingWaitsForTheRunningSecondStep)
{
    PoolFacts facts;
    PoolMountHold first(pool_guid(5));
    first.admit_second_step("/dev/kovabd0", "/Volumes/P", facts);
    std::atomic<bool> running{false}, finished{false};
    std::promise<void> go;
    auto step = std::async(std::launch::async, [&, wait = go.get_future()]() mutable {
        SecondStepHold hold(pool_guid(5), "/dev/kovabd0", "/Volumes/P");
        running = true;
        wait.wait();
        finished = true;
    });
    while (!running)
        std::this_thread::yield();
    auto closer = std::async(std::launch::async, [&] {
        first.close_second_step();
        return finished.load();
    });
    go.set_value();
    EXPECT_TRUE(closer.get());
    step.get();
}

} // namespace
