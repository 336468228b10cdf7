// Mutexes: normal POSIX mutexes in caller storage, and recursive mutexes
// that record their owner. Lock and unlock failures are only logged.
#include <cerrno>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_thread.h"

namespace {

// The module's shared attribute; null (the default, normal type) until the
// module starts, so mutexes made earlier still work.
pthread_mutexattr_t g_attr;
pthread_mutexattr_t* g_attr_ptr = nullptr;
// Starts not yet matched by a stop; g_attr is live exactly while this is above zero.
unsigned g_refs = 0;

} // namespace

// Initialises in place and allocates nothing, so the caller keeps the storage alive and at the
// same address until qx_mutex_uninit().
qx_result qx_mutex_init(qx_mutex* mutex)
{
    int rc = pthread_mutex_init(&mutex->m, g_attr_ptr);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_WARNING, "pthread_mutex_init() failed. Result is %d", rc);
        return qx_errno_failure(rc);
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "MUTEX %p INITED.", static_cast<void*>(mutex));
    return qx_success();
}

// Makes an adaptive mutex, which in glibc spins briefly before it blocks. It returns the plain
// pthread error number, not a qx_result, and does not use the module's attribute.
int qx_pthread_mutex_init_brief(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t kind;
    int rc = pthread_mutexattr_init(&kind);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &kind);
    pthread_mutexattr_destroy(&kind);
    return rc;
}

// The mutex must be unlocked and no longer in use. The storage stays with the caller.
qx_result qx_mutex_uninit(qx_mutex* mutex)
{
    int rc = pthread_mutex_destroy(&mutex->m);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p NOT destroyed. Result is %d",
               static_cast<void*>(mutex), rc);
        return qx_errno_failure(rc);
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "MUTEX %p DESTROYED.", static_cast<void*>(mutex));
    return qx_success();
}

// A normal mutex does not notice a second lock by its holder: that thread blocks here forever. Use
// the recursive kind where calls can nest.
void qx_mutex_lock(qx_mutex* mutex)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "MUTEX %p LOCK ...", static_cast<void*>(mutex));
    int rc = pthread_mutex_lock(&mutex->m);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        if (rc == EINVAL)
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p is not valid. Result is %_r (%_z)",
                   static_cast<void*>(mutex), &r, &r);
        else if (rc == EDEADLK)
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p will deadlock. Result is %_r (%_z)",
                   static_cast<void*>(mutex), &r, &r);
        else
            QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p failed to lock. Result is %_r (%_z)",
                   static_cast<void*>(mutex), &r, &r);
        return;
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "MUTEX %p LOCKED", static_cast<void*>(mutex));
}

void qx_mutex_unlock(qx_mutex* mutex)
{
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "MUTEX %p UNLOCK ...", static_cast<void*>(mutex));
    int rc = pthread_mutex_unlock(&mutex->m);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p NOT unlocked. Result is %d",
               static_cast<void*>(mutex), rc);
        return;
    }
    QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "MUTEX %p UNLOCKED.", static_cast<void*>(mutex));
}

// Uses its own attribute of the recursive type, so it does not depend on the module being started.
qx_result qx_mutex_recursive_init(qx_mutex_recursive* mutex)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return qx_errno_failure(rc);
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&mutex->m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_WARNING, "pthread_mutex_init() failed. Result is %d", rc);
        return qx_errno_failure(rc);
    }
    // A zero pthread_t with depth 0 marks the mutex as free.
    mutex->owner = pthread_t{};
    mutex->depth = 0;
    return qx_success();
}

qx_result qx_mutex_recursive_uninit(qx_mutex_recursive* mutex)
{
    int rc = pthread_mutex_destroy(&mutex->m);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p NOT destroyed. Result is %d",
               static_cast<void*>(mutex), rc);
        return qx_errno_failure(rc);
    }
    return qx_success();
}

// pthread does the nesting itself; owner and depth mirror it so that the unlock can check its
// caller. Each lock needs one matching unlock.
void qx_mutex_recursive_lock(qx_mutex_recursive* mutex)
{
    int rc = pthread_mutex_lock(&mutex->m);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p failed to lock. Result is %_r (%_z)",
               static_cast<void*>(mutex), &r, &r);
        return;
    }
    // Depth is read and changed only with the lock held, so a plain counter will do. Three nested
    // locks store the owner once and bring the depth to 3.
    if (mutex->depth == 0)
        __atomic_store_n(&mutex->owner, pthread_self(), __ATOMIC_RELAXED);
    ++mutex->depth;
}

void qx_mutex_recursive_unlock(qx_mutex_recursive* mutex)
{
    // Only the owner may unlock; anyone else would corrupt the depth. The
    // owner is read atomically because a non-owner reads it unlocked.
    if (!pthread_equal(__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED), pthread_self()) ||
        mutex->depth == 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p NOT unlocked. Result is %d",
               static_cast<void*>(mutex), EPERM);
        return;
    }
    // Both fields must be settled before the real unlock. Clearing the owner afterwards could wipe
    // out the entry of a thread that has just taken the mutex. At depth 3 the first two unlocks
    // leave the owner in place and the third clears it.
    if (--mutex->depth == 0)
        __atomic_store_n(&mutex->owner, pthread_t{}, __ATOMIC_RELAXED);
    int rc = pthread_mutex_unlock(&mutex->m);
    if (rc != 0)
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "MUTEX %p NOT unlocked. Result is %d",
               static_cast<void*>(mutex), rc);
}

// ---- module "mutex" (reference counted) ----

namespace {

// Only the first start builds the attribute; later ones add a reference and report success with
// QX_CODE_NOP. A failed start leaves the count at 0, so it can be tried again.
qx_result mutex_module_init()
{
    if (g_refs > 0) {
        ++g_refs;
        return qx_success(QX_CODE_NOP);
    }
    int rc = pthread_mutexattr_init(&g_attr);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutexattr_init() failed. Result is %d", rc);
        return qx_errno_failure(rc);
    }
    rc = pthread_mutexattr_settype(&g_attr, PTHREAD_MUTEX_NORMAL);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutexattr_settype() failed. Result is %d", rc);
        pthread_mutexattr_destroy(&g_attr);
        return qx_errno_failure(rc);
    }
    // Set only once the type is in place, since qx_mutex_init() uses whatever this points to.
    g_attr_ptr = &g_attr;
    g_refs = 1;
    return qx_success();
}

// Drops one reference and destroys the attribute with the last. After two starts, the first stop
// goes from 2 to 1 and keeps it; the second reaches 0 and destroys it.
qx_result mutex_module_uninit()
{
    // The test for zero comes first, so a surplus stop is ignored and the unsigned count cannot
    // wrap.
    if (g_refs == 0 || --g_refs > 0)
        return qx_success();
    // Later qx_mutex_init() calls fall back to the defaults. Mutexes made with the attribute are
    // not affected by its end.
    g_attr_ptr = nullptr;
    int rc = pthread_mutexattr_destroy(&g_attr);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "pthread_mutexattr_destroy() failed. Result is %d", rc);
        return qx_errno_failure(rc);
    }
    return qx_success();
}

// Ends with a null entry. It holds getter functions, so the descriptor is fetched when the list is
// walked.
const qx_init_descriptor_getter g_spinlock_deps[] = {qx_mutex_get_init_descriptor, nullptr};

} // namespace

qx_init_descriptor* qx_mutex_get_init_descriptor()
{
    // One static object, so callers that compare descriptors by address see the same module each
    // time.
    static qx_init_descriptor d;
    d = {"mutex", mutex_module_init, mutex_module_uninit, nullptr};
    return &d;
}

qx_result qx_mutex_use()
{
    return qx_init_schedule_module_initialization(qx_mutex_get_init_descriptor());
}

// In the user build spin locks are mutexes: the module only pulls in "mutex".
qx_init_descriptor* qx_spinlock_get_init_descriptor()
{
    static qx_init_descriptor d;
    // There is nothing to start or stop, so both functions are null and only the dependency list
    // matters.
    d = {"spinlock", nullptr, nullptr, g_spinlock_deps};
    return &d;
}

qx_result qx_spinlock_use()
{
    return qx_init_schedule_module_initialization(qx_spinlock_get_init_descriptor());
}
