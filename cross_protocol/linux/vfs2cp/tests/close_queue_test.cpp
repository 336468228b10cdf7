// The close queue: handles closed in the order added, a normal stop drains,
// a stopped queue refuses additions, and no handle is ever left unclosed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_kthread.h"
#include "temp_root.h"
#include "vfs2cp/qx_vfs2cp_close_queue.h"

namespace {

// A sink whose close records the handle's number; the close of handle 1
// can be held up.
struct RecordingSink {
    // Guards every field below; each change to them is followed by a notify on `changed`, so
    // waiters check their condition again.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uintptr_t> closed;
    bool hold_closes = false;
    // True only while the close of handle 1 is under way, from its entry until its number is
    // recorded.
    bool in_close = false;

    static qx_result close(void* context, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle)
    {
        auto* self = static_cast<RecordingSink*>(context);
        std::unique_lock guard(self->lock);
        const bool first = handle.object == reinterpret_cast<void*>(1);
        if (first) { // only the first close is held up
            self->in_close = true;
            self->changed.notify_all();
            // The wait gives up the lock, so hold(), snapshot() and closes from other threads go
            // on while this one is held up. With hold_closes false the condition is met at once
            // and nothing waits.
            self->changed.wait(guard, [&] { return !self->hold_closes; });
        }
        // Recorded after the wait, so a snapshot taken during the hold does not yet show handle 1.
        self->closed.push_back(reinterpret_cast<std::uintptr_t>(handle.object));
        self->in_close = false;
        self->changed.notify_all();
        return qx_success();
    }
    qx_cp_sink table()
    {
        qx_cp_sink t{};
        t.context = this;
        t.close = &RecordingSink::close;
        return t;
    }
    void hold(bool on)
    {
        std::lock_guard guard(lock);
        hold_closes = on;
        changed.notify_all();
    }
    // Needs hold(true) before handle 1 is added: otherwise that close can begin and end before
    // this looks, and the wait would not return.
    void wait_in_close()
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return in_close; });
    }
    std::vector<std::uintptr_t> snapshot()
    {
        std::lock_guard guard(lock);
        return closed;
    }
};

// The number travels as the object pointer, which the recorder only compares and converts back,
// never follows.
qx_cp_handle numbered(std::uintptr_t n)
{
    return qx_cp_make_handle(reinterpret_cast<void*>(n));
}

std::vector<std::uintptr_t> one_to(std::uintptr_t n)
{
    std::vector<std::uintptr_t> out;
    for (std::uintptr_t i = 1; i <= n; ++i)
        out.push_back(i);
    return out;
}

class CloseQueue : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qx_kthread_use();
        ASSERT_TRUE(qx_succeeded(qx_init()));
        // The table's context points at `recorder`, so the recorder has to outlive the queue;
        // TearDown destroys the queue while both members still exist.
        table = recorder.table();
        ASSERT_FALSE(qx_failed(qx_vfs2cp_close_queue_create(&table, nullptr, &queue)));
    }
    void TearDown() override
    {
        // Null when the test has destroyed the queue itself, which keeps it from being destroyed
        // twice.
        if (queue != nullptr)
            qx_vfs2cp_close_queue_destroy(queue, false);
        qx_cleanup();
    }
    talvek::testing::TempRoot root;
    RecordingSink recorder;
    qx_cp_sink table{};
    qx_vfs2cp_close_queue* queue = nullptr;
};

TEST_F(CloseQueue, HandlesAddedDuringACloseFollowInOrderAndANormalStopDrainsThem)
{
    recorder.hold(true);
    ASSERT_FALSE(qx_failed(qx_vfs2cp_close_queue_add_handle(queue, numbered(1))));
    recorder.wait_in_close();
    for (std::uintptr_t i = 2; i <= 10; ++i)
        ASSERT_FALSE(qx_failed(qx_vfs2cp_close_queue_add_handle(queue, numbered(i))));
    // A normal stop drains the queue and so cannot end while close 1 is held; on its own thread it
    // leaves this one free to lift the hold.
    std::thread stopper([&] { EXPECT_FALSE(qx_failed(qx_vfs2cp_close_queue_destroy(queue, false))); });
    recorder.hold(false);
    stopper.join();
    queue = nullptr;
    EXPECT_EQ(recorder.snapshot(), one_to(10));
}

TEST_F(CloseQueue, AnAdditionToAStoppingQueueFailsWithCodeThreeAndClosesTheHandleItself)
{
    recorder.hold(true);
    ASSERT_FALSE(qx_failed(qx_vfs2cp_close_queue_add_handle(queue, numbered(1))));
    recorder.wait_in_close();
    std::thread stopper([&] { EXPECT_FALSE(qx_failed(qx_vfs2cp_close_queue_destroy(queue, false))); });
    // The stop is requested while the worker is busy; the add below races it
    // until it sees the queue stopping.
    qx_result r = qx_success();
    // Ends as the number of the refused handle. If the add of 5 is the first to fail, 1 to 4 were
    // queued and 5 was closed by the add, so five closes are expected. The upper bound ends the
    // loop should no add ever be refused.
    std::uintptr_t n = 2;
    for (; n < 100000; ++n) {
        r = qx_vfs2cp_close_queue_add_handle(queue, numbered(n));
        if (qx_failed(r))
            break;
    }
    EXPECT_TRUE(qx_is_code(r, QX_CODE_UNEXPECTED));
    recorder.hold(false);
    stopper.join();
    queue = nullptr;
    // Compares the count and not the order, as the refused handle can be recorded while handle 1
    // is still held.
    EXPECT_EQ(recorder.snapshot().size(), n) << "every handle given is closed once";
}

TEST_F(CloseQueue, AForcedStopLeavesNoHandleUnclosed)
{
    recorder.hold(true);
    for (std::uintptr_t i = 1; i <= 5; ++i)
        ASSERT_FALSE(qx_failed(qx_vfs2cp_close_queue_add_handle(queue, numbered(i))));
    // From here the worker sits in close 1 with 2 to 5 still queued, so the forced stop meets a
    // queue with work left.
    recorder.wait_in_close();
    std::thread stopper([&] { EXPECT_FALSE(qx_failed(qx_vfs2cp_close_queue_destroy(queue, true))); });
    recorder.hold(false);
    stopper.join();
    queue = nullptr;
    EXPECT_EQ(recorder.snapshot(), one_to(5));
}

TEST_F(CloseQueue, AForcedStopOfAnEmptyQueueReturns)
{
    EXPECT_FALSE(qx_failed(qx_vfs2cp_close_queue_destroy(queue, true)));
    queue = nullptr;
    EXPECT_TRUE(recorder.snapshot().empty());
}

} // namespace
