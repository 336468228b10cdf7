// Events: a signalled flag under a condition variable. One set releases
// one waiter: the waiter that wakes first clears the signal.
#include <new>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"

// Builds a one-shot signal from a flag and a condition variable; the flag is read and written only
// under that variable's lock once the event is created. Setting raises the flag and wakes the
// waiters, and a wait blocks until it sees the flag, then lowers it. The flag outlasts the call,
// so a set made before any wait still releases the next one.
struct qx_event {
    std::uint32_t signalled;
    qx_condvar* cv;
};

qx_result qx_event_create(qx_event** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, sizeof(qx_event));
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "Cannot allocate memory for event Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* event = new (memory) qx_event{0, nullptr};
    r = qx_condvar_init(&event->cv);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "Cannot allocate memory for condvar Result is %_r (%_z)", &r,
               &r);
        qx_memory_deallocate(memory);
        return r;
    }
    *out = event;
    return qx_success();
}

qx_result qx_event_destroy(qx_event* event)
{
    if (event == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // On failure the event stays allocated and its condition variable with it.
    qx_result r = qx_condvar_uninit(event->cv);
    if (qx_failed(r))
        return r;
    qx_memory_deallocate(event);
    return qx_success();
}

qx_result qx_event_set(qx_event* event)
{
    if (event == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar_lock(event->cv);
    // Sets do not add up: two before a wait release one waiter.
    if (event->signalled != 0) {
        qx_condvar_unlock(event->cv);
        return qx_success();
    }
    event->signalled = 1;
    qx_condvar_unlock_wakeup_all(event->cv);
    return qx_success();
}

qx_result qx_event_wait(qx_event* event)
{
    if (event == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar_lock(event->cv);
    // Waiters that wake after the flag was taken find 0 and wait again.
    while (event->signalled == 0)
        qx_condvar_wait(event->cv);
    event->signalled = 0;
    qx_condvar_unlock(event->cv);
    return qx_success();
}

qx_result qx_event_reset(qx_event* event)
{
    if (event == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar_lock(event->cv);
    event->signalled = 0;
    qx_condvar_unlock(event->cv);
    return qx_success();
}
