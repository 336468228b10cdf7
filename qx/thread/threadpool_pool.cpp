// Thread pools. All pool state is guarded by the pool's mutex; the worker
// procedure runs without it. Every started thread holds a reference, so the
// record outlives destroy until the last thread has left.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"
#include "qx/qx_threadpool.h"

struct qx_thread_pool {
    std::mutex lock;
    std::condition_variable wake;
    std::uint32_t references = 1; // the creator's, plus one per started thread
    qx_thread_pool_worker worker = nullptr;
    void* context = nullptr;
    std::uint32_t initial_threads = 0;
    std::uint32_t max_threads = 0;
    qx_time idle_time{}; // kept; threads never retire
    std::uint32_t thread_class = QX_THREAD_CLASS_NORMAL;
    std::uint32_t threads = 0;
    // A thread counts as idle from its start until it takes an item, so work
    // submitted before a new thread first runs does not start yet another.
    std::uint32_t idle_threads = 0;
    std::deque<void*> queue;
    bool stopping = false;
    bool run_queued_items = false;
};

namespace {

void drop_reference(qx_thread_pool* pool)
{
    std::deque<void*> leftover;
    {
        std::lock_guard guard(pool->lock);
        if (pool->references == 0) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Thread pool reference count problem detected.");
            return;
        }
        if (--pool->references > 0)
            return;
        leftover.swap(pool->queue);
    }
    // Last reference: nobody else can reach the pool any more.
    std::unique_ptr<qx_thread_pool> owner(pool);
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Destroying pool 0x%p", static_cast<void*>(pool));
    if (pool->run_queued_items)
        for (void* item : leftover)
            pool->worker(pool->context, item);
}

void pool_thread(void* argument)
{
    auto* pool = static_cast<qx_thread_pool*>(argument);
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "New pool thread started. Pool is 0x%p", argument);
    std::unique_lock guard(pool->lock);
    while (!pool->stopping) {
        if (pool->queue.empty()) {
            pool->wake.wait(guard);
            continue;
        }
        void* item = pool->queue.front();
        pool->queue.pop_front();
        --pool->idle_threads;
        // Only workers wait here: pass the baton on while items remain.
        if (!pool->queue.empty())
            pool->wake.notify_one();
        guard.unlock();
        pool->worker(pool->context, item);
        guard.lock();
        ++pool->idle_threads;
    }
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Pool thread exiting. Pool is 0x%p", argument);
    --pool->threads;
    --pool->idle_threads;
    pool->wake.notify_all();
    guard.unlock();
    drop_reference(pool);
}

// Starts one thread; the caller holds the lock (or is the only user). The
// thread is counted before it runs, so it cannot drop a reference not yet taken.
qx_result start_thread(qx_thread_pool* pool)
{
    ++pool->references;
    ++pool->threads;
    ++pool->idle_threads;
    qx_result result = qx_thread_start_ex(pool_thread, pool->thread_class, pool);
    if (qx_failed(result)) {
        --pool->references;
        --pool->threads;
        --pool->idle_threads;
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "ThreadLib_StartThreadEx() failed. Result is %_r (%_z)",
               &result, &result);
        return result;
    }
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "New pool thread assumed to be started. Pool is 0x%p",
           static_cast<void*>(pool));
    return result;
}

} // namespace

qx_result qx_thread_pool_create(qx_thread_pool_worker worker, void* context, std::uint32_t initial_threads,
                                std::uint32_t max_threads, const qx_time* idle_time,
                                std::uint32_t thread_class, qx_thread_pool** out_pool)
{
    if (worker == nullptr || out_pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::unique_ptr<qx_thread_pool> pool;
    qx_guard_allocation([&] { pool = std::make_unique<qx_thread_pool>(); });
    if (!pool) {
        qx_result result = qx_error(QX_CODE_OUT_OF_MEMORY);
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot allocate memory for thread pool struct. Result is %_r (%_z)", &result, &result);
        return result;
    }
    pool->worker = worker;
    pool->context = context;
    pool->initial_threads = initial_threads;
    pool->max_threads = max_threads < initial_threads ? initial_threads : max_threads;
    if (idle_time != nullptr)
        pool->idle_time = *idle_time;
    pool->thread_class = thread_class;

    std::unique_lock guard(pool->lock);
    for (std::uint32_t i = 0; i < initial_threads; ++i) {
        qx_result result = start_thread(pool.get());
        if (qx_failed(result)) {
            if (i == 0)
                return result;
            break; // later failures leave the pool with fewer threads
        }
    }
    guard.unlock();
    *out_pool = pool.release();
    return qx_success();
}

qx_result qx_thread_pool_submit_work(qx_thread_pool* pool, void* item)
{
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::unique_lock guard(pool->lock);
    if (pool->stopping)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (qx_result r = qx_guard_allocation([&] { pool->queue.push_back(item); }); qx_failed(r))
        return r;
    if (pool->idle_threads < pool->queue.size() && pool->threads < pool->max_threads) {
        qx_result result = start_thread(pool);
        if (qx_failed(result) && pool->threads == 0) {
            // A failure means the item is not queued: the caller keeps it.
            pool->queue.pop_back();
            return result;
        }
    }
    // One item wants one worker; waking them all costs every idle thread a
    // trip through the lock for each item. Woken after the lock is released,
    // so the worker does not wake only to wait for it. (Submitting while the
    // pool is destroyed is not allowed, so the record is still there.)
    guard.unlock();
    pool->wake.notify_one();
    return qx_success();
}

qx_result qx_thread_pool_destroy(qx_thread_pool* pool, int run_queued_items)
{
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    {
        std::lock_guard guard(pool->lock);
        pool->run_queued_items = run_queued_items != 0;
        pool->stopping = true;
        pool->wake.notify_all();
    }
    drop_reference(pool);
    return qx_success();
}

qx_result qx_thread_pool_get_counts(qx_thread_pool* pool, std::uint32_t* threads, std::uint32_t* idle_threads)
{
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(pool->lock);
    if (threads != nullptr)
        *threads = pool->threads;
    if (idle_threads != nullptr)
        *idle_threads = pool->idle_threads;
    return qx_success();
}
