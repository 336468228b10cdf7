// Condition variables that carry their own mutex. Deadlines of timed waits
// run on the monotonic clock so a change of the wall clock cannot stretch
// or cut a wait.
#include <cerrno>
#include <ctime>
#include <new>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"

// Pairs one mutex with one condition variable in a heap object, so callers lock, wait and wake
// through a single handle. A waiter locks, tests its own state in a loop, waits, and unlocks; a
// waker locks, changes that state, then calls one of the unlock-and-wake functions. The state
// belongs to the caller, and a wake that finds nobody waiting is not remembered. Starting the
// module prepares a mutex attribute that later creations share.
struct qx_condvar {
    pthread_mutex_t m;
    pthread_cond_t c;
};

namespace {

// The module's mutex attribute (normal type); null until the module starts.
pthread_mutexattr_t g_mutex_attr;
pthread_mutexattr_t* g_mutex_attr_ptr = nullptr;

// The clock chosen here must match the one qx_condvar_timedwait() reads for its deadline; with two
// different clocks the deadlines would be meaningless.
qx_result init_cond(pthread_cond_t* c)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return qx_errno_failure(rc);
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(c, &attr);
    // Runs on success and failure alike. POSIX lets the attribute go once the condition variable
    // is initialised, as later changes to it have no effect.
    pthread_condattr_destroy(&attr);
    return rc == 0 ? qx_success() : qx_errno_failure(rc);
}

qx_result condvar_module_init()
{
    int rc = pthread_mutexattr_init(&g_mutex_attr);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutexattr_init() failed. Result is %d", rc);
        return qx_errno_failure(rc);
    }
    rc = pthread_mutexattr_settype(&g_mutex_attr, PTHREAD_MUTEX_NORMAL);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutexattr_settype() failed. Result is %d", rc);
        // The pointer is still null here, so a failed start leaves creations on the default
        // attribute.
        pthread_mutexattr_destroy(&g_mutex_attr);
        return qx_errno_failure(rc);
    }
    // Set last, so the pointer never leads to an attribute whose type is not yet set.
    g_mutex_attr_ptr = &g_mutex_attr;
    return qx_success();
}

// Does nothing if the start failed or the module was stopped already, so the attribute is
// destroyed once per successful start. Existing mutexes do not depend on it.
qx_result condvar_module_uninit()
{
    if (g_mutex_attr_ptr != nullptr) {
        g_mutex_attr_ptr = nullptr;
        pthread_mutexattr_destroy(&g_mutex_attr);
    }
    return qx_success();
}

} // namespace

// Builds in steps and undoes the finished ones when a later step fails. *out is written only on
// success, so on failure the caller's pointer keeps its old value.
qx_result qx_condvar_init(qx_condvar** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, sizeof(qx_condvar));
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR,
               "Cannot allocate memory for condition variable Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* cv = new (memory) qx_condvar;
    // A null attribute pointer means default attributes to pthread, so this also works before the
    // module starts.
    int rc = pthread_mutex_init(&cv->m, g_mutex_attr_ptr);
    if (rc != 0) {
        r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutex_init failed. Result is %_r (%_z)", &r, &r);
        qx_memory_deallocate(memory);
        return r;
    }
    r = init_cond(&cv->c);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_cond_init failed. Result is %_r (%_z)", &r, &r);
        // The mutex already exists at this point and must go before its memory does. A failure
        // here is only logged, so the caller gets the first error.
        rc = pthread_mutex_destroy(&cv->m);
        if (rc != 0) {
            qx_result d = qx_errno_failure(rc);
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutex_destroy failed. Result is %_r (%_z)", &d,
                   &d);
        }
        qx_memory_deallocate(memory);
        return r;
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p CREATED.", static_cast<void*>(cv));
    *out = cv;
    return qx_success();
}

// No thread may be waiting on or holding cv. If the condition variable cannot be destroyed, the
// error is returned and the object, its mutex and its memory all stay.
qx_result qx_condvar_uninit(qx_condvar* cv)
{
    if (cv == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int rc = pthread_cond_destroy(&cv->c);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p NOT destroyed. Result is %_r (%_z)",
               static_cast<void*>(cv), &r, &r);
        return r;
    }
    // The condition variable is gone by now, so the object cannot be kept; a mutex error is logged
    // and the memory is released all the same.
    rc = pthread_mutex_destroy(&cv->m);
    if (rc != 0)
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p pthread_mutex_destroy failed. Result is %d",
               static_cast<void*>(cv), rc);
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p DESTROYED.", static_cast<void*>(cv));
    cv->~qx_condvar();
    qx_memory_deallocate(cv);
    return qx_success();
}

// Has no result: a failure shows only in the log. With a normal mutex, a second lock by the
// holding thread blocks forever.
void qx_condvar_lock(qx_condvar* cv)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p LOCK ...", static_cast<void*>(cv));
    int rc = pthread_mutex_lock(&cv->m);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        if (rc == EINVAL)
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p is not valid. Result is %_r (%_z)",
                   static_cast<void*>(cv), &r, &r);
        else if (rc == EDEADLK)
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p will deadlock. Result is %_r (%_z)",
                   static_cast<void*>(cv), &r, &r);
        else
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p failed to lock. Result is %_r (%_z)",
                   static_cast<void*>(cv), &r, &r);
        return;
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p LOCKED", static_cast<void*>(cv));
}

namespace {

// Shared by the plain unlock and both wakeups, which differ only in what they do beforehand.
void unlock(qx_condvar* cv)
{
    int rc = pthread_mutex_unlock(&cv->m);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p NOT unlocked. Result is %_r (%_z)",
               static_cast<void*>(cv), &r, &r);
    }
}

} // namespace

void qx_condvar_unlock(qx_condvar* cv)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p UNLOCK ...", static_cast<void*>(cv));
    unlock(cv);
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p UNLOCKED.", static_cast<void*>(cv));
}

// The caller holds the lock. Woken threads need the mutex to return from their wait, so none goes
// on before the unlock below, which runs even if the broadcast fails.
void qx_condvar_unlock_wakeup_all(qx_condvar* cv)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p WAKEUP ALL ...", static_cast<void*>(cv));
    int rc = pthread_cond_broadcast(&cv->c);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p pthread_cond_broadcast() failed. Result is %_r (%_z)",
               static_cast<void*>(cv), &r, &r);
    }
    unlock(cv);
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p UNLOCK WAKEUP ALL DONE", static_cast<void*>(cv));
}

// Fits only when any one waiter can handle the change; if waiters test different conditions, the
// wrong one may wake and the right one sleep on.
void qx_condvar_unlock_wakeup_single(qx_condvar* cv)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p WAKEUP SINGLE ...", static_cast<void*>(cv));
    int rc = pthread_cond_signal(&cv->c);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "CVAR %p pthread_cond_signal() failed. Result is %_r (%_z)",
               static_cast<void*>(cv), &r, &r);
    }
    unlock(cv);
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p UNLOCK WAKEUP SINGLE DONE", static_cast<void*>(cv));
}

// The caller must hold the lock; it is given up while waiting and held again on return. POSIX
// allows wakeups without a signal, so call this in a loop that tests the state.
void qx_condvar_wait(qx_condvar* cv)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p WAIT ...", static_cast<void*>(cv));
    int rc = pthread_cond_wait(&cv->c, &cv->m);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_cond_wait failed. Result is %_r (%_z)", &r, &r);
        return;
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p WAIT DONE.", static_cast<void*>(cv));
}

// Turns a duration into a deadline and waits for it. Timeout and wakeup are both successes, told
// apart by their code. The lock is held on return, also after a failed conversion, which returns
// before any waiting.
qx_result qx_condvar_timedwait(qx_condvar* cv, const qx_time* time)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p TIMED WAIT ...", static_cast<void*>(cv));
    std::uint64_t ms = 0;
    qx_result r = qx_time_getMilliseconds(time, &ms);
    if (qx_failed(r)) {
        if (!qx_is_code(r, QX_CODE_ZERO)) {
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "qx_time_getMilliseconds failed. Result is %_r (%_z)", &r,
                   &r);
            return r;
        }
        ms = 1; // zero, or under a millisecond
    }
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "gettimeofday failed.");
        return qx_error(QX_CODE_GENERIC);
    }
    // Cap absurd timeouts rather than overflow time_t.
    constexpr std::uint64_t k_max_ms = 100ull * 365 * 24 * 3600 * 1000;
    // The cap is 100 years of 365 days, 3,153,600,000,000 ms.
    if (ms > k_max_ms)
        ms = k_max_ms;
    // For example, 2500 ms adds 2 s and 500,000,000 ns.
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread refuses a tv_nsec of a full second or more. Both addends are below one second, so
    // one carry is enough: 700,000,000 + 500,000,000 becomes 1 s and 200,000,000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&cv->c, &cv->m, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) {
        r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR,
               "pthread_cond_timedwait failed. Timeout was %u:%u. Result is %_r (%_z)",
               static_cast<unsigned>(deadline.tv_sec), static_cast<unsigned>(deadline.tv_nsec), &r, &r);
        return r;
    }
    // A wakeup without a signal also counts as woken, so the caller still has to test its state.
    const bool timed_out = rc == ETIMEDOUT;
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "CVAR %p WAIT DONE (%s).", static_cast<void*>(cv),
           timed_out ? "timeout" : "signal");
    return qx_success(timed_out ? QX_CODE_WAIT_TIMED_OUT : QX_CODE_WAIT_WOKEN);
}

qx_init_descriptor* qx_condvar_get_init_descriptor()
{
    // Static, so each call returns the same address.
    static qx_init_descriptor d;
    d = {"condvar", condvar_module_init, condvar_module_uninit, nullptr};
    return &d;
}

qx_result qx_condvar_use()
{
    return qx_init_schedule_module_initialization(qx_condvar_get_init_descriptor());
}
