// The object-id map's read-write lock (qx_rwlock) with scoped guards.
#pragma once

#include "qx/qx_rwlock.h"

namespace cp::oidmap {

class MapLock {
public:
    MapLock() = default;
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;
    ~MapLock()
    {
        if (lock_) qx_rwlock_destroy(lock_);
    }
    qx_result init() { return qx_rwlock_create(&lock_); }
    qx_rwlock* get() const { return lock_; }

private:
    qx_rwlock* lock_ = nullptr;
};

class ReadGuard {
public:
    explicit ReadGuard(MapLock& l) : lock_(l.get()) { qx_rwlock_lock_read(lock_); }
    ~ReadGuard() { qx_rwlock_unlock_read(lock_); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    qx_rwlock* lock_;
};

class WriteGuard {
public:
    explicit WriteGuard(MapLock& l) : lock_(l.get()) { qx_rwlock_lock_write(lock_); }
    ~WriteGuard() { qx_rwlock_unlock_write(lock_); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    qx_rwlock* lock_;
};

} // namespace cp::oidmap
