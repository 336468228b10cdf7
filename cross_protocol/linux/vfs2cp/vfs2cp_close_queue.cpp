// The close queue: a FIFO of sink handles closed in order on one worker thread.
#include "vfs2cp/qx_vfs2cp_close_queue.h"

#include <deque>
#include <new>

#include "qx/qx_kcondvar.h"
#include "qx/qx_kthread.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace {

// Takes over sink handles and closes them on a worker thread, so that the adding thread need not
// wait for the sink. The state moves from starting to running, then to one of the two stop
// requests, and last to stopped; the values are compared whole, one at a time, not combined as
// bits. Creation waits for running, adding is accepted only while running, and destruction asks
// for a stop and waits for stopped. State and items are shared under the one condition variable's
// lock, which is released around the sink's close calls.
constexpr std::uint32_t kStarting = 1;
constexpr std::uint32_t kRunning = 2;
constexpr std::uint32_t kStopRequested = 4;
constexpr std::uint32_t kForceStopRequested = 8;
constexpr std::uint32_t kStopped = 16;

// A failed close is logged and goes no further: the callers cannot retry it, and the handles
// behind it still get their turn.
void close_one(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_handle handle)
{
    qx_result r = qx_cp_close(sink, volume, nullptr, handle);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Failed to close handle. Skipping... Result is %_r (%_z)", &r,
               &r);
}

} // namespace

// The sink pointer is borrowed and must outlive the queue, since handles are closed through it up
// to the end of destroy. State, like items, is read and changed under cv once the worker has
// started.
struct qx_vfs2cp_close_queue {
    const qx_cp_sink* sink = nullptr;
    qx_cp_volume_handle volume = nullptr;
    qx_kcondvar* cv = nullptr;
    std::deque<qx_cp_handle> items; // guarded by cv
    std::uint32_t state = kStarting;
};

namespace {

// Runs until a stop is requested. After a plain stop it first empties the queue: with three
// handles left it closes all three, comes round again, finds nothing and leaves.
void worker_thread(void* context)
{
    auto* queue = static_cast<qx_vfs2cp_close_queue*>(context);
    qx_kcondvar_lock(queue->cv);
    queue->state = kRunning;
    qx_kcondvar_unlock_wakeup_all(queue->cv);

    qx_kcondvar_lock(queue->cv);
    for (;;) {
        if (queue->state != kRunning && queue->state != kStopRequested && queue->state != kForceStopRequested)
            break;
        if (queue->items.empty()) {
            if (queue->state != kRunning)
                break;
            // The wait is not trusted to mean work has arrived: after a wakeup with no items the
            // inner loop does nothing and the state is tested again.
            qx_kcondvar_wait(queue->cv);
        }
        // Tested after the wait, because the request may be what ended it. Handles still queued at
        // this point are left for destroy to close.
        if (queue->state == kForceStopRequested) {
            if (queue->items.empty())
                QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Force stop requested on empty close queue.");
            else
                QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Force stop requested on NOT empty close queue!!!");
            break;
        }
        while (!queue->items.empty()) {
            const qx_cp_handle handle = queue->items.front();
            // Taken off the queue before the lock is released, so the handle has one owner while
            // it is being closed. Adders can get the lock during the close, and the inner loop
            // picks up what they append.
            queue->items.pop_front();
            qx_kcondvar_unlock(queue->cv);
            close_one(queue->sink, queue->volume, handle);
            qx_kcondvar_lock(queue->cv);
        }
    }
    queue->state = kStopped;
    qx_kcondvar_unlock_wakeup_all(queue->cv);
}

} // namespace

qx_result qx_vfs2cp_close_queue_create(const qx_cp_sink* sink, qx_cp_volume_handle volume,
                                       qx_vfs2cp_close_queue** out)
{
    if (sink == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* queue = new (std::nothrow) qx_vfs2cp_close_queue;
    if (queue == nullptr) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "qx_memory_allocate failed for %zu bytes. Result is %_r (%_z)",
               sizeof(qx_vfs2cp_close_queue), &r, &r);
        return r;
    }
    // Set before the thread starts, because the worker reads both without the lock when it closes
    // a handle.
    queue->sink = sink;
    queue->volume = volume;
    qx_result r = qx_kcondvar_init(&queue->cv);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "qx_condvar_init failed. Result is %_r (%_z)", &r, &r);
        delete queue;
        return r;
    }
    r = qx_kthread_start(worker_thread, queue);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "qx_thread_start failed. Result is %_r (%_z)", &r, &r);
        qx_kcondvar_uninit(queue->cv);
        delete queue;
        return r;
    }
    qx_kcondvar_lock(queue->cv);
    // Without this wait a handle added right after creation could meet the starting state and be
    // refused.
    while (queue->state == kStarting)
        qx_kcondvar_wait(queue->cv);
    qx_kcondvar_unlock(queue->cv);
    *out = queue;
    return qx_success();
}

// Ownership of the handle passes to the queue whatever the result. On failure it is closed here,
// on the caller's thread, so the caller must not close it again.
qx_result qx_vfs2cp_close_queue_add_handle(qx_vfs2cp_close_queue* queue, qx_cp_handle handle)
{
    qx_kcondvar_lock(queue->cv);
    qx_result r = qx_success();
    if (queue->state != kRunning) {
        r = qx_error(QX_CODE_UNEXPECTED);
    } else {
        r = qx_guard_allocation([&] { queue->items.push_back(handle); });
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "qx_memory_allocate failed for %zu bytes. Result is %_r (%_z)", sizeof(qx_cp_handle), &r,
                   &r);
    }
    if (qx_succeeded(r)) {
        qx_kcondvar_unlock_wakeup_all(queue->cv);
        return r;
    }
    // Copied while the lock is held, since the state can change once it is released; it tells a
    // refused add from a failed allocation.
    const bool not_running = queue->state != kRunning;
    qx_kcondvar_unlock(queue->cv);
    if (not_running)
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Close queue thread is not in started state. Failing work addition.");
    // The queue took the handle from its caller: close it here rather than leak it.
    close_one(queue->sink, queue->volume, handle);
    return r;
}

// Closes on the calling thread and bypasses the queue, so it can overtake handles that were added
// earlier.
void qx_vfs2cp_close_queue_close_now(qx_vfs2cp_close_queue* queue, qx_cp_handle handle)
{
    close_one(queue->sink, queue->volume, handle);
}

// Blocks until the worker has stopped; the queue must not be used afterwards. A null queue is a
// success. With force, handles not yet closed may be left to this thread instead of the worker.
qx_result qx_vfs2cp_close_queue_destroy(qx_vfs2cp_close_queue* queue, bool force)
{
    if (queue == nullptr)
        return qx_success();
    qx_kcondvar_lock(queue->cv);
    queue->state = force ? kForceStopRequested : kStopRequested;
    qx_kcondvar_unlock_wakeup_all(queue->cv);

    qx_kcondvar_lock(queue->cv);
    while (queue->state != kStopped)
        qx_kcondvar_wait(queue->cv);
    std::deque<qx_cp_handle> left;
    // Moved out under the lock and closed after it is released. Following a plain stop this is
    // empty, because the worker drained the queue and new handles were refused from the request
    // on.
    left.swap(queue->items);
    qx_kcondvar_unlock(queue->cv);
    // What a forced stop left is closed all the same: no handle outlives its queue.
    for (const qx_cp_handle& handle : left)
        close_one(queue->sink, queue->volume, handle);

    qx_result r = qx_kcondvar_uninit(queue->cv);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "qx_condvar_uninit failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    delete queue;
    return qx_success();
}
