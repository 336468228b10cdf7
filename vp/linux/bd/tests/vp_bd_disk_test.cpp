// The pool disk on its own: what it reports, what reads and writes do to the
// caller's buffer, and the order its completions arrive in.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "vp_bd/vp_block_device.h"

namespace {

using talvek::bd::vp_bd_direction;
using talvek::bd::vp_bd_io_return;
using talvek::bd::vp_bd_storage_completion;
using talvek::bd::vp_block_device_cls;

// Fills the 16 bytes with consecutive values starting at the seed, wrapping at 256: seed 1 gives
// 01, 02 up to 10 in hex.
QXGUID guid_of(std::uint8_t seed)
{
    QXGUID guid{};
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return guid;
}

// Collects completions: their parameters in arrival order, status and byte count.
struct Completions {
    // Guards the vectors and the thread id below: action appends on the disk's thread while the
    // test thread waits or reads.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::uintptr_t> order;
    std::vector<std::uint64_t> bytes;
    std::vector<vp_bd_io_return> status;
    // Overwritten by each completion, so it names the thread of the latest one.
    std::thread::id thread;

    // Static, so that it fits the plain function pointer in a completion; the object comes back
    // through target. All three vectors grow under one hold of the lock, so a waiter that sees
    // order long enough finds bytes and status filled to the same length.
    static void action(void* target, void* parameter, vp_bd_io_return status, std::uint64_t count)
    {
        auto* self = static_cast<Completions*>(target);
        std::lock_guard guard(self->lock);
        // The parameter is a number dressed as a pointer and is never dereferenced, so tag 0 is as
        // good as any other.
        self->order.push_back(reinterpret_cast<std::uintptr_t>(parameter));
        self->bytes.push_back(count);
        self->status.push_back(status);
        self->thread = std::this_thread::get_id();
        self->arrived.notify_all();
    }
    // The result points at this object, which must therefore outlive the delivery of every request
    // it is passed to.
    vp_bd_storage_completion completion(std::uintptr_t tag)
    {
        return {this, action, reinterpret_cast<void*>(tag)};
    }
    // The predicate is checked before sleeping, so completions that arrived earlier count. On a
    // time-out ASSERT_TRUE leaves only this function: the failure is recorded and the calling test
    // goes on.
    void wait_for(std::size_t count)
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10), [&] { return order.size() >= count; }));
    }
};

class DiskTest : public ::testing::Test {
  protected:
    // May be called again within a test: the assignment destroys the previous disk. A failed
    // assertion returns from here, not from the test that called it.
    void make(std::uint64_t size)
    {
        disk_ = std::make_unique<vp_block_device_cls>();
        ASSERT_TRUE(disk_->init());
        QXGUID guid = guid_of(1);
        ASSERT_TRUE(disk_->init_with_disk(&guid, "Pool A", size));
    }
    // The fixture outlives the locals of a test body. A test whose completions point at a local
    // must see them delivered, or end the disk, before it returns.
    std::unique_ptr<vp_block_device_cls> disk_;
};

TEST_F(DiskTest, ReportsAndTransferLimits)
{
    // 1048576 bytes are 2048 blocks of 512, so the last valid block is 2047.
    make(1048576);
    std::uint64_t value = 0;
    EXPECT_EQ(disk_->reportBlockSize(&value), vp_bd_io_return::success);
    EXPECT_EQ(value, 512u);
    EXPECT_EQ(disk_->reportMaxValidBlock(&value), vp_bd_io_return::success);
    EXPECT_EQ(value, 2047u);
    EXPECT_EQ(disk_->reportMaxReadTransfer(512, &value), vp_bd_io_return::success);
    EXPECT_EQ(value, 65536u);
    EXPECT_EQ(disk_->reportMaxWriteTransfer(512, &value), vp_bd_io_return::success);
    EXPECT_EQ(value, 65536u);

    // Each flag starts as the opposite of what is expected, so an answer that is never written
    // fails. The results of the first call, true and false, are in turn the opposites of what the
    // second must give.
    bool a = false, b = true;
    disk_->reportMediaState(&a, &b);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    disk_->reportPollRequirements(&a, &b);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    struct Flag {
        vp_bd_io_return (vp_block_device_cls::*report)(bool*);
        bool expected;
    } flags[] = {{&vp_block_device_cls::reportRemovability, false},
                 {&vp_block_device_cls::reportEjectability, false},
                 {&vp_block_device_cls::reportLockability, true},
                 {&vp_block_device_cls::reportWriteProtection, false}};
    for (const Flag& f : flags) {
        bool answer = !f.expected;
        EXPECT_EQ((disk_.get()->*f.report)(&answer), vp_bd_io_return::success);
        EXPECT_EQ(answer, f.expected);
    }
    EXPECT_STREQ(disk_->getVendorString(), "Ardenwick");
    EXPECT_STREQ(disk_->getProductString(), "Talvek");
    EXPECT_STREQ(disk_->getRevisionString(), "");
    EXPECT_EQ(disk_->doEjectMedia(), vp_bd_io_return::unsupported);
    EXPECT_EQ(disk_->getWriteCacheState(&a), vp_bd_io_return::unsupported);
    EXPECT_EQ(disk_->doGetFormatCapacities(nullptr, 0), 0u);

    const auto& limits = disk_->properties();
    // The exact count makes an added or dropped property fail here, even one that is not read
    // below.
    EXPECT_EQ(limits.size(), 8u);
    // The block limits follow from the byte limit: 65536 / 512 = 128.
    EXPECT_EQ(limits.number("IOMaximumBlockCountRead"), 128u);
    EXPECT_EQ(limits.number("IOMaximumBlockCountWrite"), 128u);
    EXPECT_EQ(limits.number("IOMaximumByteCountWrite"), 65536u);
    EXPECT_EQ(limits.number("IOMaximumSegmentCountRead"), 16u);
    EXPECT_EQ(limits.number("IOMaximumSegmentByteCountWrite"), 65536u);
}

// Below one block there is no usable block: no media, every request fails
// and no completion is ever queued.
TEST_F(DiskTest, DiskSmallerThanOneBlockHasNoMedia)
{
    // Each of these sizes holds 0 whole blocks; 511 is the largest that does.
    for (std::uint64_t size : {0ull, 1ull, 511ull}) {
        make(size);
        // 77 is an arbitrary marker: a refused report must leave the caller's value alone.
        std::uint64_t max_block = 77;
        EXPECT_EQ(disk_->reportMaxValidBlock(&max_block), vp_bd_io_return::no_media) << size;
        EXPECT_EQ(max_block, 77u);
        bool present = true, changed = true;
        disk_->reportMediaState(&present, &changed);
        EXPECT_FALSE(present);
        Completions seen;
        // The pattern would reveal a refused read that had already zeroed the buffer.
        std::vector<std::uint8_t> buffer(512, 0xAA);
        EXPECT_EQ(disk_->doAsyncReadWrite(buffer, vp_bd_direction::in, 0, 1, seen.completion(1)),
                  vp_bd_io_return::no_media);
        EXPECT_EQ(disk_->doAsyncReadWrite(buffer, vp_bd_direction::out, 0, 1, seen.completion(2)),
                  vp_bd_io_return::no_media);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, 0xAA));
        disk_.reset(); // joins the work loop
        // Read without the lock, because the work loop has ended and nothing can append any more.
        EXPECT_TRUE(seen.order.empty());
    }
    make(511);
    disk_->set_size(512); // growing past one block brings the media back
    std::uint64_t max_block = 77;
    EXPECT_EQ(disk_->reportMaxValidBlock(&max_block), vp_bd_io_return::success);
    // One block means the last valid block is 0, so only the status tells this answer from a disk
    // without media.
    EXPECT_EQ(max_block, 0u);
}

TEST_F(DiskTest, ReadZeroesExactlyTheTransferAndWriteTouchesNothing)
{
    make(1048576);
    Completions seen;
    // Four blocks for a transfer of three: the last 512 bytes must keep the pattern, which shows a
    // read zeroing past its length.
    std::vector<std::uint8_t> buffer(4 * 512, 0xAA);
    ASSERT_EQ(disk_->doAsyncReadWrite(buffer, vp_bd_direction::in, 100, 3, seen.completion(1)),
              vp_bd_io_return::success);
    // Checked before any completion is awaited: the zeroes must be in place when the call returns,
    // not only once the completion arrives.
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 3 * 512, 0), 3 * 512);
    EXPECT_EQ(std::count(buffer.begin() + 3 * 512, buffer.end(), 0xAA), 512);

    std::vector<std::uint8_t> data(2 * 512, 0x5C);
    ASSERT_EQ(disk_->doAsyncReadWrite(data, vp_bd_direction::out, 0, 2, seen.completion(2)),
              vp_bd_io_return::success);
    EXPECT_EQ(data, std::vector<std::uint8_t>(2 * 512, 0x5C));

    // A read buffer that cannot hold the transfer is refused untouched, without a completion.
    std::vector<std::uint8_t> small(512, 0xAA);
    // Two blocks need 1024 bytes and the buffer has 512.
    EXPECT_EQ(disk_->doAsyncReadWrite(small, vp_bd_direction::in, 0, 2, seen.completion(3)),
              vp_bd_io_return::no_memory);
    EXPECT_EQ(small, std::vector<std::uint8_t>(512, 0xAA));

    // Waiting for two and then ending the disk gives a wrongly queued third completion time to
    // show up in the lists below.
    seen.wait_for(2);
    disk_.reset();
    EXPECT_EQ(seen.order, (std::vector<std::uintptr_t>{1, 2}));
    // The counts are bytes transferred, not buffer sizes: the first buffer held 2048 and reports
    // 1536.
    EXPECT_EQ(seen.bytes, (std::vector<std::uint64_t>{3 * 512, 2 * 512}));
    EXPECT_EQ(seen.status,
              (std::vector<vp_bd_io_return>{vp_bd_io_return::success, vp_bd_io_return::success}));
}

// Many requests queued while the work loop is held in the first completion
// still complete in request order, on one thread that is not the caller's.
TEST_F(DiskTest, CompletionsArriveInRequestOrderOnTheWorkLoop)
{
    make(1048576);
    struct Gate {
        std::mutex lock;
        std::condition_variable open_cv;
        bool open = false;
        Completions seen;
    } gate;
    // Captures nothing, so it converts to the completion's function pointer; the gate travels as
    // the target.
    auto held = [](void* target, void* parameter, vp_bd_io_return status, std::uint64_t count) {
        auto* g = static_cast<Gate*>(target);
        {
            // Held only while waiting for the gate to open and released before the completion is
            // recorded.
            std::unique_lock guard(g->lock);
            g->open_cv.wait(guard, [&] { return g->open; });
        }
        Completions::action(&g->seen, parameter, status, count);
    };
    std::vector<std::uint8_t> buffer(512);
    // Request 0 alone goes through the gate and blocks the work loop there; the later ones report
    // straight to gate.seen and pile up behind it.
    ASSERT_EQ(
        disk_->doAsyncReadWrite(buffer, vp_bd_direction::in, 0, 1, {&gate, held, reinterpret_cast<void*>(0)}),
        vp_bd_io_return::success);
    constexpr std::uintptr_t kRequests = 500;
    // The index serves as both tag and block number; 499, the highest, lies well below the disk's
    // last block, 2047. Reads and writes alternate, so the order must hold across both directions.
    for (std::uintptr_t i = 1; i < kRequests; ++i) {
        auto direction = i % 2 ? vp_bd_direction::in : vp_bd_direction::out;
        ASSERT_EQ(disk_->doAsyncReadWrite(buffer, direction, i, 1, gate.seen.completion(i)),
                  vp_bd_io_return::success);
    }
    {
        // Setting the flag under the lock keeps the waiter from testing it, missing the
        // notification and then sleeping for good.
        std::lock_guard guard(gate.lock);
        gate.open = true;
    }
    gate.open_cv.notify_all();
    gate.seen.wait_for(kRequests);
    std::vector<std::uintptr_t> expected(kRequests);
    for (std::uintptr_t i = 0; i < kRequests; ++i)
        expected[i] = i;
    // The disk is still alive here, so its thread may still hold the lock; the lists are read
    // under it.
    std::lock_guard guard(gate.seen.lock);
    EXPECT_EQ(gate.seen.order, expected);
    EXPECT_NE(gate.seen.thread, std::this_thread::get_id());
}

// Tearing a disk down delivers what is still queued; later requests fail.
TEST_F(DiskTest, TerminationDeliversQueuedCompletions)
{
    make(4096);
    Completions seen;
    std::vector<std::uint8_t> buffer(512);
    for (std::uintptr_t i = 0; i < 50; ++i)
        ASSERT_EQ(disk_->doAsyncReadWrite(buffer, vp_bd_direction::out, 0, 1, seen.completion(i)),
                  vp_bd_io_return::success);
    disk_->terminate();
    // There is no wait before this: all 50 must have been delivered by the time terminate returns.
    EXPECT_EQ(seen.order.size(), 50u);
    EXPECT_EQ(disk_->doAsyncReadWrite(buffer, vp_bd_direction::out, 0, 1, seen.completion(99)),
              vp_bd_io_return::no_media);
}

// set_size before the media exists changes only the size; afterwards the
// media's "Size" follows.
TEST_F(DiskTest, SizeReachesTheMediaOnceItIsKnown)
{
    make(4096);
    disk_->set_size(8192);
    EXPECT_EQ(disk_->size(), 8192u);
    EXPECT_EQ(disk_->getMedia(), nullptr);
    // The media is made after the size changed, so it must start with 8192 and not the 4096 the
    // disk was created with.
    auto* media = disk_->registerService("kovabd0");
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->properties().number("Size"), 8192u);
    EXPECT_EQ(media->properties().text("BSD Name"), "kovabd0");
    disk_->setMedia(media);
    disk_->set_size(1048576);
    EXPECT_EQ(media->properties().number("Size"), 1048576u);
    std::uint64_t max_block = 0;
    disk_->reportMaxValidBlock(&max_block);
    EXPECT_EQ(max_block, 2047u);
}

TEST_F(DiskTest, ReferenceCountCountsUpAndDown)
{
    make(4096);
    disk_->get_disk_ref();
    disk_->get_disk_ref();
    // Release returns the count left after it. Two gets followed by 1 show that a new disk counts
    // from 0.
    EXPECT_EQ(disk_->release_disk_ref(), 1u);
    EXPECT_EQ(disk_->release_disk_ref(), 0u);
    EXPECT_EQ(disk_->release_disk_ref(), 0u) << "never wraps below zero";
}

} // namespace
