// Thread pools: work items run on a group of threads that all call one
// worker procedure. A pool starts with some threads, adds one whenever work
// arrives and none is idle (up to its maximum), never shrinks, and is
// destroyed asynchronously: the last thread to leave frees it.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_thread_pool;

// Called as worker(context, item) on a pool thread, without any pool lock.
typedef void (*qx_thread_pool_worker)(void* context, void* item);

// Starts `initial_threads` threads of `thread_class` (QX_THREAD_CLASS_*).
// `idle_time` (may be null) is kept but threads never retire. Fails when not even the first thread starts.
qx_result qx_thread_pool_create(qx_thread_pool_worker worker, void* context, std::uint32_t initial_threads,
                                std::uint32_t max_threads, const qx_time* idle_time,
                                std::uint32_t thread_class, qx_thread_pool** out_pool);

// Queues `item` (it stays the submitter's and the worker's) and wakes the
// threads; starts one more thread when none is idle. QX_CODE_INVALID_ARGUMENT once the pool
// is being destroyed. On any failure the item is not queued.
qx_result qx_thread_pool_submit_work(qx_thread_pool* pool, void* item);

// Asks the threads to end and returns at once. Items not yet taken are given
// to the worker (by whoever frees the pool) when `run_queued_items` is
// non-zero, else dropped. The pool must not be used afterwards.
qx_result qx_thread_pool_destroy(qx_thread_pool* pool, int run_queued_items);

// The pool's current number of threads and of idle threads (for monitoring).
qx_result qx_thread_pool_get_counts(qx_thread_pool* pool, std::uint32_t* threads,
                                    std::uint32_t* idle_threads);
