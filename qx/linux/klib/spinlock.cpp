// Spin locks over POSIX spin locks (process-private).
#include "qx/qx_spinlock.h"

#include <pthread.h>

#include "klib_alloc.h"

// Puts an opaque handle around a POSIX spin lock, allocated by init and released by uninit.
// Try-lock turns the zero that pthread reports on success into 1, and a refusal into 0.
struct qx_spinlock {
    pthread_spinlock_t lock;
};

qx_result qx_spinlock_init(qx_spinlock** lock)
{
    if (lock == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* l = talvek::klib::make_handle<qx_spinlock>();
    if (l == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    // The handle is freed here on failure and the out parameter is written only after this
    // succeeds, so a failed init leaves the caller's pointer as it was.
    if (pthread_spin_init(&l->lock, PTHREAD_PROCESS_PRIVATE) != 0) {
        talvek::klib::free_handle(l);
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    *lock = l;
    return qx_success();
}

void qx_spinlock_uninit(qx_spinlock* lock)
{
    if (lock == nullptr)
        return;
    pthread_spin_destroy(&lock->lock);
    talvek::klib::free_handle(lock);
}

void qx_spinlock_lock(qx_spinlock* lock)
{
    pthread_spin_lock(&lock->lock);
}

int qx_spinlock_try_lock(qx_spinlock* lock)
{
    return pthread_spin_trylock(&lock->lock) == 0 ? 1 : 0;
}

void qx_spinlock_unlock(qx_spinlock* lock)
{
    pthread_spin_unlock(&lock->lock);
}
