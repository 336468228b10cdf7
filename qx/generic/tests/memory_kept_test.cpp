// Kept memory: large blocks freed by any thread are handed out again, the
// idle ones stay under their bound, and misuse stops the process.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

#include "qx/qx_memory.h"

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Pages of [p, p + size) in memory now.
std::size_t resident_pages(void* p, std::size_t size)
{
    std::vector<unsigned char> in(size / 4096);
    if (::mincore(p, size, in.data()) != 0)
        return 0;
    std::size_t count = 0;
    for (unsigned char page : in)
        count += page & 1;
    return count;
}

void* kept(std::size_t size)
{
    void* p = nullptr;
    EXPECT_TRUE(qx_succeeded(qx_memory_allocate_kept(&p, size)));
    EXPECT_NE(p, nullptr);
    return p;
}

TEST(MemoryKept, ABlockFreedByAnotherThreadIsHandedOutAgainWhole)
{
    void* first = nullptr;
    std::thread([&] {
        first = kept(100 * KiB);
        std::memset(first, 0x5A, 100 * KiB);
    }).join();
    const std::size_t idle = qx_memory_kept_idle();
    const bool room = idle + 128 * KiB <= 64 * MiB; // else it goes back to the system
    std::thread([&] { qx_memory_deallocate(first); }).join();
    if (room) {
        EXPECT_EQ(qx_memory_kept_idle(), idle + 128 * KiB) << "100 KiB takes a block of 128 KiB";
    }

    void* again = kept(70 * KiB);
    EXPECT_EQ(again, first) << "the freed block comes back, whichever thread asks";
    EXPECT_EQ(qx_memory_kept_idle(), idle);
    // Its pages were kept: what was written is still there.
    if (room) {
        EXPECT_EQ(static_cast<unsigned char*>(again)[70 * KiB - 1], 0x5A);
    }
    qx_memory_deallocate(again);
}

TEST(MemoryKept, SizesOutsideTheBlocksComeFromTheHeap)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 31 * KiB, 33 * MiB}) {
        const std::size_t idle = qx_memory_kept_idle();
        void* p = kept(size);
        if (size > 0) {
            static_cast<unsigned char*>(p)[0] = 1;
            static_cast<unsigned char*>(p)[size - 1] = 1;
        }
        qx_memory_deallocate(p);
        EXPECT_EQ(qx_memory_kept_idle(), idle) << size;
    }
}

TEST(MemoryKept, IdleBlocksBeyond64MiBGoBackToTheSystem)
{
    void* blocks[3];
    for (void*& b : blocks) {
        b = kept(32 * MiB);
        std::memset(b, 0xAB, 4096);
    }
    for (void* b : blocks)
        qx_memory_deallocate(b);
    EXPECT_LE(qx_memory_kept_idle(), 64 * MiB);
    // The last one freed went over the bound: handed out again, it reads
    // zeros, as fresh memory does.
    void* again = kept(32 * MiB);
    EXPECT_EQ(again, blocks[2]);
    EXPECT_EQ(static_cast<unsigned char*>(again)[0], 0);
    qx_memory_deallocate(again);
}

// A process whose work is over gives every idle block back: the blocks
// leave the idle count, their pages leave memory, and handed out again they
// read zeros as fresh memory does.
TEST(MemoryKept, ReleasingTheIdleBlocksGivesTheirPagesBack)
{
    constexpr std::size_t kSize = 1 * MiB;
    qx_memory_kept_release_idle(); // what earlier tests left
    void* block = kept(kSize);
    std::memset(block, 0xC3, kSize);
    qx_memory_deallocate(block);
    ASSERT_GE(qx_memory_kept_idle(), kSize) << "a freed block of 1 MiB is kept";
    ASSERT_EQ(resident_pages(block, kSize), kSize / 4096);

    qx_memory_kept_release_idle();
    EXPECT_EQ(qx_memory_kept_idle(), 0u);
    EXPECT_EQ(resident_pages(block, kSize), 0u);
    void* again = kept(kSize);
    EXPECT_EQ(again, block) << "the slot is handed out again";
    EXPECT_EQ(static_cast<unsigned char*>(again)[kSize - 1], 0);
    qx_memory_deallocate(again);
}

TEST(MemoryKept, ThreadsNeverShareABlock)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRounds; ++i) {
                const std::size_t size = (40 + 40 * ((t + i) % 4)) * KiB;
                auto* p = static_cast<unsigned char*>(kept(size));
                std::memset(p, t + 1, size);
                std::this_thread::yield();
                for (std::size_t at = 0; at < size; at += 4096)
                    wrong[t] += p[at] != t + 1;
                qx_memory_deallocate(p);
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t << " found another's bytes in its block";
}

TEST(MemoryKept, AStandardVectorGrowsInKeptMemory)
{
    std::vector<std::uint64_t, qx_kept_allocator<std::uint64_t>> v;
    for (std::uint64_t i = 0; i < 100000; ++i)
        v.push_back(i * 3);
    EXPECT_EQ(v[99999], 99999u * 3);
    const void* data = v.data();
    const std::size_t bytes = v.capacity() * sizeof(std::uint64_t);
    std::vector<std::uint64_t, qx_kept_allocator<std::uint64_t>>().swap(v);
    void* again = kept(bytes);
    EXPECT_EQ(again, data) << "the vector's last array was a kept block";
    qx_memory_deallocate(again);
}

TEST(MemoryKeptDeathTest, FreeingABlockTwiceOrInsideOneStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = kept(64 * KiB);
            qx_memory_deallocate(p);
            qx_memory_deallocate(p);
        },
        "not a block in use");
    EXPECT_DEATH(
        {
            void* p = kept(64 * KiB);
            qx_memory_deallocate(static_cast<char*>(p) + 16);
        },
        "not a block in use");
#if defined(__SANITIZE_ADDRESS__)
    // Past the size asked for, a block is out of bounds for the sanitizer.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(kept(40 * KiB));
            p[40 * KiB] = 1;
        },
        "use-after-poison");
#endif
}

} // namespace
