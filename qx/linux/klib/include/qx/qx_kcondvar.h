// Owner-checked condition variables of the pool file system.
//
// A condition variable that carries its own mutex and remembers which
// thread holds it. Misuse never blocks or stops the process: it is logged
// (category sync) and ignored:
//   - a null or destroyed handle;
//   - a second qx_kcondvar_lock by the thread that already holds it (so a
//     recursive lock cannot deadlock);
//   - unlock or wait by a thread that does not hold it.
#pragma once

#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_kcondvar;

// Logged and returned: allocation failure; QX_CODE_NO when the mutex cannot be made.
qx_result qx_kcondvar_init(qx_kcondvar** cv);
// Frees it (a null handle is logged); always success.
qx_result qx_kcondvar_uninit(qx_kcondvar* cv);
void qx_kcondvar_lock(qx_kcondvar* cv);
void qx_kcondvar_unlock(qx_kcondvar* cv);
// The caller holds it; it is held again on return.
void qx_kcondvar_wait(qx_kcondvar* cv);
// Waits at most `time` (relative; under one microsecond counts as one).
// Success QX_CODE_WAIT_WOKEN when woken, QX_CODE_WAIT_TIMED_OUT when the time ran out. Failure
// QX_CODE_GENERIC for a null handle or a caller that does not hold it, QX_CODE_INVALID_ARGUMENT for no time
// value.
qx_result qx_kcondvar_timedwait(qx_kcondvar* cv, const qx_time* time);
// Wake one or all waiters, then unlock.
void qx_kcondvar_unlock_wakeup_single(qx_kcondvar* cv);
void qx_kcondvar_unlock_wakeup_all(qx_kcondvar* cv);
// 1 when the calling thread holds it.
int qx_kcondvar_is_owner(qx_kcondvar* cv);
