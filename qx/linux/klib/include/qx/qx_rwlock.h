// Read-write locks and recursive read-write locks of the pool file system.
//
// Plain locks favour writers: once a writer waits, new readers wait behind
// it. Locks made with the shared-priority option let readers in while a
// writer waits (the pool lock and the revalidation lock, which every pool
// operation reads, possibly more than once on one thread).
//
// Upgrading from read to write succeeds only for one reader at a time: when
// another reader is already waiting to upgrade, the try form fails and the
// caller holds no lock any more. qx_rwlock_read_to_write then takes the
// write lock afresh, so other writers may have run in between.
//
// Recursive locks are recursive on the write side only: the owner may take
// the write lock again, and the lock is released by the matching number of
// unlocks. A write owner asking for the read lock blocks itself.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

struct qx_init_descriptor;

struct qx_rwlock;
struct qx_rwlock_recursive;

// QX_CODE_OUT_OF_MEMORY (logged "Cannot allocate read/write lock.") when memory runs out.
qx_result qx_rwlock_create(qx_rwlock** lock);
// shared_priority non-zero: readers may pass a waiting writer.
qx_result qx_rwlock_create_ex(qx_rwlock** lock, std::uint32_t shared_priority);
void qx_rwlock_destroy(qx_rwlock* lock);
void qx_rwlock_lock_read(qx_rwlock* lock);
void qx_rwlock_unlock_read(qx_rwlock* lock);
void qx_rwlock_lock_write(qx_rwlock* lock);
void qx_rwlock_unlock_write(qx_rwlock* lock);
// Non-blocking forms: 1 when taken, 0 when the lock call would wait.
int qx_rwlock_try_lock_read(qx_rwlock* lock);
int qx_rwlock_try_lock_write(qx_rwlock* lock);
// Exclusive to shared without letting a writer in between.
void qx_rwlock_write_to_read(qx_rwlock* lock);
// 1 on success (the caller holds the write lock); 0 on failure, and then
// the caller holds no lock.
int qx_rwlock_try_read_to_write(qx_rwlock* lock);
// Always ends holding the write lock; see above.
void qx_rwlock_read_to_write(qx_rwlock* lock);

qx_result qx_rwlock_recursive_create(qx_rwlock_recursive** lock);
void qx_rwlock_recursive_destroy(qx_rwlock_recursive* lock);
void qx_rwlock_recursive_lock_read(qx_rwlock_recursive* lock);
void qx_rwlock_recursive_unlock_read(qx_rwlock_recursive* lock);
void qx_rwlock_recursive_lock_write(qx_rwlock_recursive* lock);
void qx_rwlock_recursive_unlock_write(qx_rwlock_recursive* lock);
// Depth 1 and the caller the owner on success; on failure the write lock is
// taken afresh.
void qx_rwlock_recursive_read_to_write(qx_rwlock_recursive* lock);
// 1 on success; 0 on failure, and then the caller holds no lock.
int qx_rwlock_recursive_try_read_to_write(qx_rwlock_recursive* lock);
// Only at depth 1; a downgrade of a lock taken more than once is a
// programming error and aborts the process.
void qx_rwlock_recursive_write_to_read(qx_rwlock_recursive* lock);
// The write depth held by the calling thread (0 when it is not the owner).
std::uint32_t qx_rwlock_recursive_write_depth(qx_rwlock_recursive* lock);

// Scoped holds of a qx_rwlock: taken on construction, given back on
// destruction.
class qx_rwlock_read_guard {
  public:
    explicit qx_rwlock_read_guard(qx_rwlock* lock) : lock_(lock) { qx_rwlock_lock_read(lock_); }
    ~qx_rwlock_read_guard() { qx_rwlock_unlock_read(lock_); }
    qx_rwlock_read_guard(const qx_rwlock_read_guard&) = delete;
    qx_rwlock_read_guard& operator=(const qx_rwlock_read_guard&) = delete;

  private:
    qx_rwlock* lock_;
};

class qx_rwlock_write_guard {
  public:
    explicit qx_rwlock_write_guard(qx_rwlock* lock) : lock_(lock) { qx_rwlock_lock_write(lock_); }
    ~qx_rwlock_write_guard() { qx_rwlock_unlock_write(lock_); }
    qx_rwlock_write_guard(const qx_rwlock_write_guard&) = delete;
    qx_rwlock_write_guard& operator=(const qx_rwlock_write_guard&) = delete;

  private:
    qx_rwlock* lock_;
};

// Modules "rwlock" and "recursive rwlock" (no state on Linux; kept so the
// file system's start-up schedules the same modules everywhere).
qx_init_descriptor* qx_rwlock_get_init_descriptor();
qx_init_descriptor* qx_rwlock_recursive_get_init_descriptor();
qx_result qx_rwlock_use();
qx_result qx_rwlock_recursive_use();
