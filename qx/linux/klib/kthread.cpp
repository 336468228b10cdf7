// Counted, detached threads: the module's stop waits for all of them.
#include "qx/qx_kthread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "klib_alloc.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"

namespace {

// Process-lifetime bookkeeping: a finishing thread still touches the mutex
// after the stop has seen the count reach 0, so it is never destroyed.
struct LiveThreads {
    // Guards both the count and the initialized flag, so a start sees the flag and adds itself to
    // the count in one step.
    std::mutex m;
    std::condition_variable changed;
    std::uint32_t count = 0;
    bool initialized = false;
};

LiveThreads& live()
{
    static LiveThreads state;
    return state;
}

// Carries the arguments to the new thread. The starter owns it until pthread_create succeeds; from
// then on wrapper frees it.
struct StartRecord {
    qx_kthread_proc procedure;
    void* context;
};

void count_down()
{
    LiveThreads& s = live();
    std::lock_guard<std::mutex> guard(s.m);
    --s.count;
    s.changed.notify_all();
}

void* wrapper(void* argument)
{
    auto* record = static_cast<StartRecord*>(argument);
    record->procedure(record->context);
    // Freed before the count drops, because the stop may return as soon as the count reaches 0.
    talvek::klib::free_handle(record);
    count_down();
    return nullptr;
}

qx_init_descriptor g_descriptor;

} // namespace

// The thread is counted before it exists, so a stop that begins in between waits for it. Each
// failure after that point must therefore call count_down, or the stop would never finish.
qx_result qx_kthread_start_ex(qx_kthread_proc procedure, std::uint32_t /*options*/, void* context)
{
    if (procedure == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    LiveThreads& s = live();
    {
        std::lock_guard<std::mutex> guard(s.m);
        if (!s.initialized) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Thread create attempt before initialization");
            return qx_error(QX_CODE_NO);
        }
        ++s.count;
        s.changed.notify_all();
    }

    auto* record = talvek::klib::make_handle<StartRecord>(StartRecord{procedure, context});
    if (record == nullptr) {
        count_down();
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot allocate memory for thread structure. Result is %_r (%_z)", &r, &r);
        return r;
    }

    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        // Nobody joins these threads; the count takes the place of a join, and detaching lets the
        // system reclaim each one when it ends.
        rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0)
            rc = pthread_create(&thread, &attributes, wrapper, record);
        pthread_attr_destroy(&attributes);
    }
    // wrapper never ran, so the record and the count are still this function's to give back.
    if (rc != 0) {
        talvek::klib::free_handle(record);
        count_down();
        return qx_errno_failure(rc);
    }
    return qx_success();
}

qx_result qx_kthread_start(qx_kthread_proc procedure, void* context)
{
    return qx_kthread_start_ex(procedure, 0, context);
}

// Only a snapshot: the count may change as soon as the mutex is released.
std::uint32_t qx_kthread_live_count()
{
    LiveThreads& s = live();
    std::lock_guard<std::mutex> guard(s.m);
    return s.count;
}

qx_result qx_kthread_init()
{
    LiveThreads& s = live();
    std::lock_guard<std::mutex> guard(s.m);
    s.initialized = true;
    return qx_success();
}

// Clearing the flag under the mutex turns new starts away, so the count can only fall from here
// on. Must not be called from a counted thread, which would wait for its own end.
qx_result qx_kthread_uninit()
{
    LiveThreads& s = live();
    std::unique_lock<std::mutex> guard(s.m);
    s.initialized = false;
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Threadlib uninit(), waiting for %u thread(s)", s.count);
    while (s.count > 0) {
        // Waiting releases the mutex, which finishing threads need in order to count down.
        s.changed.wait(guard);
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Threadlib uninit(), %u thread(s) left", s.count);
    }
    return qx_success();
}

qx_init_descriptor* qx_kthread_get_init_descriptor()
{
    g_descriptor = {"kernel thread", qx_kthread_init, qx_kthread_uninit, nullptr};
    return &g_descriptor;
}

qx_result qx_kthread_use()
{
    return qx_init_schedule_module_initialization(qx_kthread_get_init_descriptor());
}
