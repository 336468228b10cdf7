// Owner-checked condition variables: misuse is logged and ignored, never a
// deadlock or a crash.
#include "qx/qx_kcondvar.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "klib_alloc.h"
#include "qx/qx_log.h"
#include "qx/qx_thread.h"

// Joins a pthread mutex and condition variable in one handle that also records which thread holds
// it. Locking stores the caller's id in the owner field after taking the mutex, and unlocking
// clears it before letting go. Both waits clear it around the sleep as well, because the pthread
// wait gives the mutex up meanwhile. Lock, unlock and the waits test the channel tag first and the
// owner second, so a misplaced call returns before it reaches the mutex.
struct qx_kcondvar {
    // Equals &mutex while the handle is initialised.
    const void* channel = nullptr;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Read by any thread to compare with itself; a thread stores only its
    // own id or clears it while it holds the mutex.
    std::atomic<pthread_t> owner{0};
};

namespace {

void* self()
{
    return reinterpret_cast<void*>(pthread_self());
}

// The tag must equal this handle's own mutex address, so a null pointer, a cleared tag or a
// bytewise copy of a handle at another address all count as uninitialised.
bool initialized(const qx_kcondvar* cv)
{
    return cv != nullptr && cv->channel == &cv->mutex;
}

// A relaxed load is enough: only the calling thread ever stores its own id, so a match comes from
// its own earlier store, and whatever another thread stored compares unequal.
bool owned_by_caller(const qx_kcondvar* cv)
{
    return pthread_equal(cv->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// 1 when the caller may wait: initialised and held by the caller.
bool check_wait(qx_kcondvar* cv, const char* function)
{
    if (!initialized(cv)) {
        QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_ERROR, function,
                  "thread %p tried to lock() an uninitialized condvar!", self());
        return false;
    }
    if (!owned_by_caller(cv)) {
        QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_WARNING, function, "thread %p tried to wait() on unlocked condvar!",
                  self());
        return false;
    }
    return true;
}

// This is 2^32 seconds in microseconds; capping longer timeouts here keeps the sum with the
// current clock well inside a 64-bit time_t.
constexpr std::uint64_t kMicrosecondsCap = 4294967296000000ull;

} // namespace

qx_result qx_kcondvar_init(qx_kcondvar** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* cv = talvek::klib::make_handle<qx_kcondvar>();
    if (cv == nullptr) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR,
               "Cannot allocate memory for condition variable Result is %_r (%_z)", &r, &r);
        return r;
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "thread %p creates condition variable %p...", self(),
           static_cast<void*>(cv));

    // The mutex guards short sections under many threads.
    bool made = qx_pthread_mutex_init_brief(&cv->mutex) == 0;
    pthread_condattr_t attributes;
    if (made) {
        made = pthread_condattr_init(&attributes) == 0;
        if (made) {
            // The clock must be the one qx_kcondvar_timedwait reads for its deadline. The pthread
            // default is the realtime clock, against which a monotonic deadline would make no
            // sense.
            made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                   pthread_cond_init(&cv->cond, &attributes) == 0;
            pthread_condattr_destroy(&attributes);
        }
        // Reached only when the mutex exists, so a failure of the attributes or the condition
        // variable has to undo it; a failed mutex init skips this block.
        if (!made)
            pthread_mutex_destroy(&cv->mutex);
    }
    if (!made) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "Failed to create condvar mutex at condvar_init!");
        talvek::klib::free_handle(cv);
        return qx_error(QX_CODE_NO);
    }
    // Set last, so the handle counts as initialised only once both pthread objects exist.
    cv->channel = &cv->mutex;
    *out = cv;
    return qx_success();
}

qx_result qx_kcondvar_uninit(qx_kcondvar* cv)
{
    if (!initialized(cv)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_WARNING, "thread %p tried to uninit() an uninitialized condvar!",
               self());
        return qx_success();
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "thread %p destroys condition variable %p...", self(),
           static_cast<void*>(cv));
    // No thread may hold the handle or wait on it at this point, since the pthread objects are
    // destroyed next.
    cv->channel = nullptr;
    pthread_cond_destroy(&cv->cond);
    pthread_mutex_destroy(&cv->mutex);
    talvek::klib::free_handle(cv);
    return qx_success();
}

void qx_kcondvar_lock(qx_kcondvar* cv)
{
    if (!initialized(cv)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "thread %p tried to lock() an uninitialized condvar!", self());
        return;
    }
    // Locking the mutex again could block the thread on itself. The repeated call is not counted
    // either, so the first unlock releases the lock however often lock was called.
    if (owned_by_caller(cv)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_WARNING, "thread %p tried to condvar_lock() recursively!", self());
        return;
    }
    pthread_mutex_lock(&cv->mutex);
    cv->owner.store(pthread_self(), std::memory_order_relaxed);
}

void qx_kcondvar_unlock(qx_kcondvar* cv)
{
    if (!initialized(cv)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "thread %p tried to unlock() an uninitialized condvar!",
               self());
        return;
    }
    if (!owned_by_caller(cv)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_WARNING, "thread %p tried to condvar_unlock() unlocked condvar!",
               self());
        return;
    }
    // Cleared while the mutex is still held: after the unlock another thread may already have
    // stored its id, and this store would wipe it out.
    cv->owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&cv->mutex);
}

void qx_kcondvar_wait(qx_kcondvar* cv)
{
    if (!check_wait(cv, __func__))
        return;
    cv->owner.store(0, std::memory_order_relaxed);
    // POSIX allows this to return without a signal, so callers must check their condition again in
    // a loop. The mutex is held again on return, which is why the owner can be stored right after.
    pthread_cond_wait(&cv->cond, &cv->mutex);
    cv->owner.store(pthread_self(), std::memory_order_relaxed);
}

// Returns with the lock held whether it was woken or timed out. The failures return before the
// sleep and leave the ownership as it was.
qx_result qx_kcondvar_timedwait(qx_kcondvar* cv, const qx_time* time)
{
    if (!check_wait(cv, __func__))
        return qx_error(QX_CODE_GENERIC);
    if (time == nullptr) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "thread %p: condvar_timedwait(): invalid time(scale)", self());
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::uint64_t microseconds = 0;
    qx_result r = qx_time_getMicroseconds(time, &microseconds);
    if (qx_failed(r)) {
        if (!qx_is_code(r, QX_CODE_ZERO)) {
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "qx_time_getMicroseconds failed. Result is %_r (%_z)", &r,
                   &r);
            return r;
        }
        microseconds = 1; // below one microsecond
    }
    if (microseconds > kMicrosecondsCap)
        microseconds = kMicrosecondsCap;

    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
    deadline.tv_nsec += static_cast<long>((microseconds % 1000000) * 1000);
    // Both parts are below one second, so a single carry is enough. With 1500000 microseconds and
    // a clock at 10 s 700000000 ns, the sum is 11 s 1200000000 ns, which becomes 12 s 200000000
    // ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }

    cv->owner.store(0, std::memory_order_relaxed);
    const int rc = pthread_cond_timedwait(&cv->cond, &cv->mutex, &deadline);
    cv->owner.store(pthread_self(), std::memory_order_relaxed);
    // A timeout is a success with its own code, so callers must look at the code and not just at
    // failure. Any other return value of the wait counts as woken.
    return qx_success(rc == ETIMEDOUT ? QX_CODE_WAIT_TIMED_OUT : QX_CODE_WAIT_WOKEN);
}

// The signal is sent before the unlock, so when the caller holds the lock, a woken waiter gets the
// mutex only after the unlock below. An uninitialised handle is logged there.
void qx_kcondvar_unlock_wakeup_single(qx_kcondvar* cv)
{
    if (initialized(cv))
        pthread_cond_signal(&cv->cond);
    qx_kcondvar_unlock(cv);
}

void qx_kcondvar_unlock_wakeup_all(qx_kcondvar* cv)
{
    if (initialized(cv))
        pthread_cond_broadcast(&cv->cond);
    qx_kcondvar_unlock(cv);
}

int qx_kcondvar_is_owner(qx_kcondvar* cv)
{
    return initialized(cv) && owned_by_caller(cv) ? 1 : 0;
}
