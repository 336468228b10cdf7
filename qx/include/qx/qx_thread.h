// Threads, mutexes, recursive mutexes, condition variables, events, sleep.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_init_descriptor;

// ---- Mutex (caller storage; a normal, non-recursive POSIX mutex) ----
struct qx_mutex {
    pthread_mutex_t m;
};
// For mutexes with static storage that must work before any module starts.
#define QX_MUTEX_INITIALIZER                                                                                 \
    {                                                                                                        \
        PTHREAD_MUTEX_INITIALIZER                                                                            \
    }

qx_result qx_mutex_init(qx_mutex* mutex);
qx_result qx_mutex_uninit(qx_mutex* mutex);
// Lock and unlock failures are logged only; the caller goes on.
void qx_mutex_lock(qx_mutex* mutex);
void qx_mutex_unlock(qx_mutex* mutex);
// A plain POSIX mutex for short sections under many threads: a waiter spins
// a little before it sleeps in the kernel, which costs far more (glibc's
// adaptive kind). Nothing logged, so memory and log code may use it; a
// pthread error number, 0 on success.
int qx_pthread_mutex_init_brief(pthread_mutex_t* mutex);

// Scoped hold of a qx_mutex: taken on construction, given back on
// destruction (or earlier by unlock()).
class qx_mutex_guard {
  public:
    explicit qx_mutex_guard(qx_mutex* mutex) : mutex_(mutex) { qx_mutex_lock(mutex_); }
    ~qx_mutex_guard() { unlock(); }
    qx_mutex_guard(const qx_mutex_guard&) = delete;
    qx_mutex_guard& operator=(const qx_mutex_guard&) = delete;
    void unlock()
    {
        if (mutex_ != nullptr)
            qx_mutex_unlock(mutex_);
        mutex_ = nullptr;
    }

  private:
    qx_mutex* mutex_;
};

// ---- Recursive mutex (caller storage) ----
struct qx_mutex_recursive {
    pthread_mutex_t m;
    pthread_t owner;     // 0 when free
    std::uint32_t depth; // nested locks held by the owner
};

qx_result qx_mutex_recursive_init(qx_mutex_recursive* mutex);
qx_result qx_mutex_recursive_uninit(qx_mutex_recursive* mutex);
void qx_mutex_recursive_lock(qx_mutex_recursive* mutex);
void qx_mutex_recursive_unlock(qx_mutex_recursive* mutex);

// ---- Condition variable with its own mutex (allocated object) ----
struct qx_condvar;

qx_result qx_condvar_init(qx_condvar** out);
qx_result qx_condvar_uninit(qx_condvar* cv);
void qx_condvar_lock(qx_condvar* cv);
void qx_condvar_unlock(qx_condvar* cv);
// Wake all or one waiter, then unlock.
void qx_condvar_unlock_wakeup_all(qx_condvar* cv);
void qx_condvar_unlock_wakeup_single(qx_condvar* cv);
// The caller holds the lock; it is held again on return.
void qx_condvar_wait(qx_condvar* cv);
// Success QX_CODE_WAIT_WOKEN when woken, QX_CODE_WAIT_TIMED_OUT when the time
// ran out; waits under one millisecond wait one millisecond. Deadlines run on
// the monotonic clock.
qx_result qx_condvar_timedwait(qx_condvar* cv, const qx_time* time);

// Scoped hold of a condition variable's lock: taken on construction, given
// back on destruction unless given back earlier, with or without a wake-up.
class qx_condvar_guard {
  public:
    explicit qx_condvar_guard(qx_condvar* cv) : cv_(cv) { qx_condvar_lock(cv_); }
    ~qx_condvar_guard() { unlock(); }
    qx_condvar_guard(const qx_condvar_guard&) = delete;
    qx_condvar_guard& operator=(const qx_condvar_guard&) = delete;
    void wait() { qx_condvar_wait(cv_); }
    void unlock()
    {
        if (cv_ != nullptr)
            qx_condvar_unlock(cv_);
        cv_ = nullptr;
    }
    void unlock_wakeup_single()
    {
        if (cv_ != nullptr)
            qx_condvar_unlock_wakeup_single(cv_);
        cv_ = nullptr;
    }

  private:
    qx_condvar* cv_;
};

// ---- Event: one set releases one waiter ----
struct qx_event;

qx_result qx_event_create(qx_event** out);
qx_result qx_event_destroy(qx_event* event);
qx_result qx_event_set(qx_event* event);
qx_result qx_event_wait(qx_event* event);
qx_result qx_event_reset(qx_event* event);

// ---- Threads ----
typedef void (*qx_thread_proc)(void* context);
typedef pthread_t qx_thread_id;

// Scheduling classes: 1 high, 2 normal (the default), 3 low.
inline constexpr std::uint32_t QX_THREAD_CLASS_HIGH = 1;
inline constexpr std::uint32_t QX_THREAD_CLASS_NORMAL = 2;
inline constexpr std::uint32_t QX_THREAD_CLASS_LOW = 3;

// Starts `procedure(context)` on a new thread; the thread module's stop
// waits for every thread it started. Refused (failure QX_CODE_GENERIC) while the
// module stops.
qx_result qx_thread_start_ex(qx_thread_proc procedure, std::uint32_t thread_class, void* context);
qx_result qx_thread_start(qx_thread_proc procedure, void* context);
qx_thread_id qx_thread_get_current_thread_id();
int qx_thread_ids_equal(qx_thread_id a, qx_thread_id b);
// 1: a user program may always block.
int qx_thread_may_sleep();

// ---- Sleep ----
qx_result qx_thread_sleep(const qx_time* time);
qx_result qx_thread_sleep_s(std::uint64_t seconds);
qx_result qx_thread_sleep_ms(std::uint64_t milliseconds);
qx_result qx_thread_sleep_us(std::uint64_t microseconds);
qx_result qx_thread_sleep_ns(std::uint64_t nanoseconds);

// ---- Modules ----
// "mutex" (reference counted), "spinlock" (only pulls in mutex: spin locks
// are mutexes in the user build), "condvar", "thread".
qx_init_descriptor* qx_mutex_get_init_descriptor();
qx_init_descriptor* qx_spinlock_get_init_descriptor();
qx_init_descriptor* qx_condvar_get_init_descriptor();
qx_init_descriptor* qx_thread_get_init_descriptor();
qx_result qx_mutex_use();
qx_result qx_spinlock_use();
qx_result qx_condvar_use();
qx_result qx_thread_use();
