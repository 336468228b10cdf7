// Read-write locks: exclusion, writer preference, shared priority, upgrades
// that may fail, and the recursive write side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qx/qx_rwlock.h"

namespace {

using namespace std::chrono_literals;

struct Lock {
    explicit Lock(std::uint32_t shared_priority = 0)
    {
        EXPECT_FALSE(qx_failed(qx_rwlock_create_ex(&lock, shared_priority)));
    }
    ~Lock() { qx_rwlock_destroy(lock); }
    qx_rwlock* lock = nullptr;
};

// Waits until `condition` holds; the test's own time limit ends a hang.
template <class F> void wait_until(F condition)
{
    while (!condition())
        std::this_thread::sleep_for(1ms);
}

TEST(RwlockTest, WritersExcludeEveryoneReadersShare)
{
    for (std::uint32_t shared : {0u, 1u}) {
        Lock l(shared);
        long counter = 0; // plain: ThreadSanitizer flags any overlap of a writer with others
        std::atomic<int> readers_inside{0};
        std::atomic<int> writers_inside{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    qx_rwlock_lock_write(l.lock);
                    EXPECT_EQ(++writers_inside, 1);
                    EXPECT_EQ(readers_inside.load(), 0);
                    ++counter;
                    --writers_inside;
                    qx_rwlock_unlock_write(l.lock);
                }
            });
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    qx_rwlock_lock_read(l.lock);
                    ++readers_inside;
                    EXPECT_EQ(writers_inside.load(), 0);
                    EXPECT_GE(counter, 0); // the read that ThreadSanitizer checks
                    --readers_inside;
                    qx_rwlock_unlock_read(l.lock);
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(counter, 4 * 2000);
    }
}

TEST(RwlockTest, MixedUpgradesAndDowngradesKeepExclusion)
{
    for (std::uint32_t shared : {0u, 1u}) {
        Lock l(shared);
        std::atomic<int> readers{0}, writers{0};
        long guarded = 0;
        auto check_writer = [&] {
            EXPECT_EQ(++writers, 1);
            EXPECT_EQ(readers.load(), 0);
            ++guarded;
            --writers;
        };
        auto check_reader = [&] {
            ++readers;
            EXPECT_EQ(writers.load(), 0);
            --readers;
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 1500; ++i) {
                    switch ((i + t) % 4) {
                    case 0: // read, then try to upgrade
                        qx_rwlock_lock_read(l.lock);
                        check_reader();
                        if (qx_rwlock_try_read_to_write(l.lock)) {
                            check_writer();
                            qx_rwlock_unlock_write(l.lock);
                        }
                        break;
                    case 1: // read, then upgrade whatever it takes
                        qx_rwlock_lock_read(l.lock);
                        qx_rwlock_read_to_write(l.lock);
                        check_writer();
                        qx_rwlock_unlock_write(l.lock);
                        break;
                    case 2: // write, then downgrade
                        qx_rwlock_lock_write(l.lock);
                        check_writer();
                        qx_rwlock_write_to_read(l.lock);
                        check_reader();
                        qx_rwlock_unlock_read(l.lock);
                        break;
                    default:
                        qx_rwlock_lock_read(l.lock);
                        check_reader();
                        qx_rwlock_unlock_read(l.lock);
                    }
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_GE(guarded, 6 * 1500 / 2);
        EXPECT_EQ(qx_rwlock_try_lock_write(l.lock), 1); // nothing left held
        qx_rwlock_unlock_write(l.lock);
    }
}

TEST(RwlockTest, PlainLockQueuesReadersBehindAWaitingWriter)
{
    Lock l;
    qx_rwlock_lock_read(l.lock);
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        qx_rwlock_lock_write(l.lock);
        wrote = true;
        qx_rwlock_unlock_write(l.lock);
    });
    // Once the writer waits, a new reader may not pass it.
    wait_until([&] {
        if (!qx_rwlock_try_lock_read(l.lock))
            return true;
        qx_rwlock_unlock_read(l.lock);
        return false;
    });
    EXPECT_FALSE(wrote);
    qx_rwlock_unlock_read(l.lock);
    writer.join();
    EXPECT_TRUE(wrote);
}

TEST(RwlockTest, SharedPriorityLetsAReaderReenterPastAWaitingWriter)
{
    Lock l(1);
    qx_rwlock_lock_read(l.lock);
    std::atomic<bool> writer_started{false};
    std::thread writer([&] {
        writer_started = true;
        qx_rwlock_lock_write(l.lock);
        qx_rwlock_unlock_write(l.lock);
    });
    wait_until([&] { return writer_started.load(); });
    std::this_thread::sleep_for(20ms); // let the writer queue up
    // A plain lock would deadlock here: this thread's second read waits for
    // the writer, which waits for the first read.
    qx_rwlock_lock_read(l.lock);
    qx_rwlock_unlock_read(l.lock);
    qx_rwlock_unlock_read(l.lock);
    writer.join();
}

// One reader waits to upgrade; the second reader's upgrade fails.
struct UpgradeRace {
    Lock l;
    std::atomic<bool> first_upgraded{false};
    std::atomic<int> value{0};
    std::thread first;

    UpgradeRace()
    {
        qx_rwlock_lock_read(l.lock); // the second reader: this thread
        std::atomic<bool> reading{false};
        first = std::thread([this, &reading] {
            qx_rwlock_lock_read(l.lock);
            reading = true;
            first_upgraded = qx_rwlock_try_read_to_write(l.lock) == 1;
            value = 1;
            qx_rwlock_unlock_write(l.lock);
        });
        wait_until([&] { return reading.load(); });
        // A pending upgrade keeps new readers out of a plain lock.
        wait_until([&] {
            if (!qx_rwlock_try_lock_read(l.lock))
                return true;
            qx_rwlock_unlock_read(l.lock);
            return false;
        });
    }
};

TEST(RwlockTest, SecondUpgradeFailsAndDropsTheReadLock)
{
    UpgradeRace race;
    EXPECT_EQ(qx_rwlock_try_read_to_write(race.l.lock), 0);
    // This thread holds nothing now, so the first upgrade completes.
    race.first.join();
    EXPECT_TRUE(race.first_upgraded);
    EXPECT_EQ(qx_rwlock_try_lock_write(race.l.lock), 1);
    qx_rwlock_unlock_write(race.l.lock);
}

TEST(RwlockTest, ReadToWriteRetakesTheLockAfterAFailedUpgrade)
{
    UpgradeRace race;
    qx_rwlock_read_to_write(race.l.lock);
    // The other writer ran in between.
    EXPECT_EQ(race.value, 1);
    std::atomic<int> other{-1};
    std::thread probe([&] { other = qx_rwlock_try_lock_read(race.l.lock); });
    probe.join();
    EXPECT_EQ(other, 0);
    qx_rwlock_unlock_write(race.l.lock);
    race.first.join();
}

TEST(RwlockTest, DowngradeLetsReadersInButNotWriters)
{
    Lock l;
    qx_rwlock_lock_write(l.lock);
    qx_rwlock_write_to_read(l.lock);
    int read = -1, write = -1;
    std::thread probe([&] {
        read = qx_rwlock_try_lock_read(l.lock);
        if (read)
            qx_rwlock_unlock_read(l.lock);
        write = qx_rwlock_try_lock_write(l.lock);
    });
    probe.join();
    EXPECT_EQ(read, 1);
    EXPECT_EQ(write, 0);
    qx_rwlock_unlock_read(l.lock);
}

struct RecursiveLock {
    RecursiveLock() { EXPECT_FALSE(qx_failed(qx_rwlock_recursive_create(&lock))); }
    ~RecursiveLock() { qx_rwlock_recursive_destroy(lock); }
    qx_rwlock_recursive* lock = nullptr;
};

// The thread that takes the lock next may destroy it at once (a pool record
// freed by its last user): the unlock that let it in must be done with the
// lock by then. ASan and TSan see a late touch of the freed lock.
TEST(RwlockTest, TheNextHolderMayDestroyTheLockRightAfterAnUnlock)
{
    for (int round = 0; round < 300; ++round) {
        qx_rwlock* lock = nullptr;
        ASSERT_FALSE(qx_failed(qx_rwlock_create(&lock)));
        qx_rwlock_lock_write(lock);
        std::atomic<bool> waiting{false};
        std::thread next([&] {
            waiting = true;
            qx_rwlock_lock_write(lock);
            qx_rwlock_unlock_write(lock);
            qx_rwlock_destroy(lock);
        });
        wait_until([&] { return waiting.load(); });
        if (round % 2 == 0)
            std::this_thread::sleep_for(50us); // let it sleep on the lock now and then
        qx_rwlock_unlock_write(lock);
        next.join();
    }
}

TEST(RwlockRecursiveTest, ThirdUnlockOfThreeReleases)
{
    RecursiveLock r;
    for (int i = 0; i < 3; ++i)
        qx_rwlock_recursive_lock_write(r.lock);
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 3u);

    std::atomic<bool> other_has_it{false};
    std::thread other([&] {
        EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 0u);
        qx_rwlock_recursive_lock_write(r.lock);
        other_has_it = true;
        qx_rwlock_recursive_unlock_write(r.lock);
    });
    qx_rwlock_recursive_unlock_write(r.lock);
    qx_rwlock_recursive_unlock_write(r.lock);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(other_has_it); // still held at depth 1
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 1u);
    qx_rwlock_recursive_unlock_write(r.lock);
    other.join();
    EXPECT_TRUE(other_has_it);
}

TEST(RwlockRecursiveTest, UpgradeAndDowngradeAtDepthOne)
{
    RecursiveLock r;
    qx_rwlock_recursive_lock_read(r.lock);
    ASSERT_EQ(qx_rwlock_recursive_try_read_to_write(r.lock), 1);
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 1u);
    qx_rwlock_recursive_lock_write(r.lock); // recursion on top of an upgrade
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 2u);
    qx_rwlock_recursive_unlock_write(r.lock);
    qx_rwlock_recursive_write_to_read(r.lock);
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 0u);
    qx_rwlock_recursive_unlock_read(r.lock);

    qx_rwlock_recursive_lock_read(r.lock);
    qx_rwlock_recursive_read_to_write(r.lock);
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 1u);
    qx_rwlock_recursive_unlock_write(r.lock);
    EXPECT_EQ(qx_rwlock_recursive_write_depth(r.lock), 0u);
}

TEST(RwlockRecursiveDeathTest, DowngradeOfANestedWriteLockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RecursiveLock r;
            qx_rwlock_recursive_lock_write(r.lock);
            qx_rwlock_recursive_lock_write(r.lock);
            qx_rwlock_recursive_write_to_read(r.lock);
        },
        "");
}

} // namespace
