// The object-id map's read-write lock (qx_rwlock) with scoped guards.
#pragma once

#include "qx/qx_rwlock.h"

namespace talvek::cp::oidmap {

// The qx_rwlock handle is null until init(), so init() has to come before a guard is taken. The
// destructor destroys the handle it holds, and copying is deleted because two copies would destroy
// the same one.
class MapLock {
  public:
    MapLock() = default;
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;
    ~MapLock()
    {
        if (lock_)
            qx_rwlock_destroy(lock_);
    }
    qx_result init() { return qx_rwlock_create(&lock_); }
    qx_rwlock* get() const { return lock_; }

  private:
    qx_rwlock* lock_ = nullptr;
};

class ReadGuard : qx_rwlock_read_guard {
  public:
    explicit ReadGuard(MapLock& l) : qx_rwlock_read_guard(l.get()) {}
};

class WriteGuard : qx_rwlock_write_guard {
  public:
    explicit WriteGuard(MapLock& l) : qx_rwlock_write_guard(l.get()) {}
};

} // namespace talvek::cp::oidmap
