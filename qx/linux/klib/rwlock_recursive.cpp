// Read-write locks whose write side the owner may take again.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "klib_alloc.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_rwlock.h"

// Adds an owner id and a depth to a plain read-write lock, so that the thread holding the write
// side can take it again without blocking. Only the first write lock and the last unlock reach the
// inner lock; those between just move the depth. Upgrades and the downgrade set or clear the owner
// together with the lock's mode. Read locks pass straight through and leave no record, so a write
// owner that asks for a read lock waits for itself forever.
struct qx_rwlock_recursive {
    qx_rwlock* lock = nullptr;
    // Read by every thread to compare with itself; only the owner writes its
    // own id, so a relaxed load is enough.
    std::atomic<pthread_t> owner{0};
    // Has no lock of its own: it is touched only by the thread that holds the write side.
    std::uint32_t depth = 0;
};

namespace {

bool is_owner(const qx_rwlock_recursive* lock)
{
    return pthread_equal(lock->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// Call only with the inner write lock held; otherwise two threads could overwrite each other's
// record.
void become_owner(qx_rwlock_recursive* lock)
{
    lock->owner.store(pthread_self(), std::memory_order_relaxed);
    lock->depth = 1;
}

} // namespace

qx_result qx_rwlock_recursive_create(qx_rwlock_recursive** lock)
{
    if (lock == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* l = talvek::klib::make_handle<qx_rwlock_recursive>();
    if (l == nullptr) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "qx_memory_allocate failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    if (qx_failed(qx_rwlock_create(&l->lock))) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "Cannot allocate recursive read/write lock.");
        talvek::klib::free_handle(l);
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    *lock = l;
    return qx_success();
}

void qx_rwlock_recursive_destroy(qx_rwlock_recursive* lock)
{
    if (lock == nullptr)
        return;
    qx_rwlock_destroy(lock->lock);
    talvek::klib::free_handle(lock);
}

// A thread must not nest read locks while a writer may queue: the inner lock is created without
// shared priority, so the second read waits for the writer, which waits for the first.
void qx_rwlock_recursive_lock_read(qx_rwlock_recursive* lock)
{
    qx_rwlock_lock_read(lock->lock);
}

void qx_rwlock_recursive_unlock_read(qx_rwlock_recursive* lock)
{
    qx_rwlock_unlock_read(lock->lock);
}

void qx_rwlock_recursive_lock_write(qx_rwlock_recursive* lock)
{
    if (is_owner(lock)) {
        ++lock->depth;
        return;
    }
    qx_rwlock_lock_write(lock->lock);
    become_owner(lock);
}

// Only the owner may call this, once per write lock. After two locks the depth goes 2, 1, 0, and
// the inner lock is released at 0, with the owner cleared first so that the next owner's id is not
// overwritten.
void qx_rwlock_recursive_unlock_write(qx_rwlock_recursive* lock)
{
    if (--lock->depth == 0) {
        lock->owner.store(0, std::memory_order_relaxed);
        qx_rwlock_unlock_write(lock->lock);
    }
}

// When another reader is already upgrading, the inner lock gives up the read lock and queues as a
// writer, so anything read before the call may have changed by its return.
void qx_rwlock_recursive_read_to_write(qx_rwlock_recursive* lock)
{
    qx_rwlock_read_to_write(lock->lock);
    become_owner(lock);
}

int qx_rwlock_recursive_try_read_to_write(qx_rwlock_recursive* lock)
{
    // On 0 the read lock is gone too, so the caller must not unlock it.
    if (!qx_rwlock_try_read_to_write(lock->lock))
        return 0;
    become_owner(lock);
    return 1;
}

void qx_rwlock_recursive_write_to_read(qx_rwlock_recursive* lock)
{
    // Only a depth of 1 may be demoted. At 2 this leaves 1, and the message reports the 2 held on
    // entry.
    const std::uint32_t depth = --lock->depth;
    if (depth != 0) {
        // Outer lock holders still count on the write lock: going on would
        // hand them a shared lock behind their backs.
        qx_log(QX_LOG_CAT_SYNC, QX_LOG_ALWAYS, g_log_module_name, __func__,
               "Tried to demote write lock with reference count %d. (%s:%d)", static_cast<int>(depth + 1),
               __FILE__, __LINE__);
        std::abort();
    }
    lock->owner.store(0, std::memory_order_relaxed);
    qx_rwlock_write_to_read(lock->lock);
}

std::uint32_t qx_rwlock_recursive_write_depth(qx_rwlock_recursive* lock)
{
    // The depth is read only after the owner matches, so other threads get 0 without touching a
    // value the owner may be changing.
    return is_owner(lock) ? lock->depth : 0;
}

namespace {

qx_init_descriptor g_rwlock_recursive_descriptor;

} // namespace

qx_init_descriptor* qx_rwlock_recursive_get_init_descriptor()
{
    g_rwlock_recursive_descriptor = {"recursive rwlock", nullptr, nullptr, nullptr};
    return &g_rwlock_recursive_descriptor;
}

qx_result qx_rwlock_recursive_use()
{
    return qx_init_schedule_module_initialization(qx_rwlock_recursive_get_init_descriptor());
}
