// Spin locks of the pool file system: short critical sections that never
// sleep and are never held across a member-sink call or any other call
// that may block (the pool record's spin locks, the log's non-sleeping lock).
#pragma once

#include "qx/qx_result.h"

struct qx_spinlock;

// Allocates a spin lock; QX_CODE_OUT_OF_MEMORY when memory runs out.
qx_result qx_spinlock_init(qx_spinlock** lock);
// Frees it (null is ignored). It must not be held.
void qx_spinlock_uninit(qx_spinlock* lock);
void qx_spinlock_lock(qx_spinlock* lock);
// 1 when taken, 0 when another thread holds it.
int qx_spinlock_try_lock(qx_spinlock* lock);
void qx_spinlock_unlock(qx_spinlock* lock);

// Scoped hold of a spin lock: taken on construction, given back on
// destruction (or earlier by unlock()).
class qx_spinlock_guard {
  public:
    explicit qx_spinlock_guard(qx_spinlock* lock) : lock_(lock) { qx_spinlock_lock(lock_); }
    ~qx_spinlock_guard() { unlock(); }
    qx_spinlock_guard(const qx_spinlock_guard&) = delete;
    qx_spinlock_guard& operator=(const qx_spinlock_guard&) = delete;
    void unlock()
    {
        if (lock_ != nullptr)
            qx_spinlock_unlock(lock_);
        lock_ = nullptr;
    }

  private:
    qx_spinlock* lock_;
};
