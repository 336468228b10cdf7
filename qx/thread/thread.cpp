// Threads started by the runtime. Each runs a wrapper that, when its
// procedure returns, detaches itself and recycles its record, unless the
// module is stopping: then the stop joins it, so qx_cleanup returns only
// when every runtime thread has returned.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <list>
#include <new>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"

namespace {

struct thread_record {
    pthread_t handle{};
    qx_thread_proc procedure = nullptr;
    void* context = nullptr;
    int nice = 0;
    std::list<thread_record>::iterator self; // its node in the running or free list
};

enum class module_state { stopped, running, stopping };

// Lock order: g_uninitializing, then g_threads; the stop takes them one after the other.
qx_mutex g_uninitializing = QX_MUTEX_INITIALIZER;
qx_mutex g_threads = QX_MUTEX_INITIALIZER;
module_state g_state = module_state::stopped; // guarded by g_uninitializing
std::list<thread_record> g_running;           // guarded by g_threads
std::list<thread_record> g_free;              // guarded by g_threads
pthread_attr_t g_attr;                        // joinable; written only by init and stop

// Linux refuses any non-zero priority under SCHED_OTHER, so a class becomes
// a nice offset that the new thread applies to itself, best effort (raising
// priority needs privilege and is silently skipped without it).
int nice_of_class(std::uint32_t thread_class)
{
    switch (thread_class) {
    case QX_THREAD_CLASS_HIGH:
        return -5;
    case QX_THREAD_CLASS_LOW:
        return 5;
    default:
        return 0;
    }
}

void* wrapper(void* arg)
{
    auto* record = static_cast<thread_record*>(arg);
    if (record->nice != 0) {
        // Relative to the nice value inherited from the starting thread, so a
        // low thread of a process started under nice stays below its peers.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        errno = 0;
        const int inherited = getpriority(PRIO_PROCESS, tid);
        if (errno == 0)
            (void)setpriority(PRIO_PROCESS, tid, std::clamp(inherited + record->nice, -20, 19));
    }
    record->procedure(record->context);

    qx_mutex_guard state(&g_uninitializing);
    if (g_state != module_state::stopping) {
        qx_mutex_guard threads(&g_threads);
        g_free.splice(g_free.end(), g_running, record->self);
        int rc = pthread_detach(pthread_self());
        if (rc != 0) {
            qx_result r = qx_errno_failure(rc);
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot detach thread !!! Result is %_r (%_z)", &r, &r);
        }
    }
    return nullptr;
}

qx_result thread_module_init()
{
    int rc = pthread_attr_init(&g_attr);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot initialize default thread attributes. Result is %_r (%_z)", &r, &r);
        return r;
    }
    rc = pthread_attr_setdetachstate(&g_attr, PTHREAD_CREATE_JOINABLE);
    if (rc != 0) {
        qx_result r = qx_errno_failure(rc);
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot set default thread attributes detached state as joinable. Result is %_r (%_z)", &r,
               &r);
        pthread_attr_destroy(&g_attr);
        return r;
    }
    qx_mutex_guard state(&g_uninitializing);
    g_state = module_state::running;
    return qx_success();
}

qx_result thread_module_uninit()
{
    bool running = false;
    {
        qx_mutex_guard state(&g_uninitializing);
        running = g_state == module_state::running;
        if (running)
            g_state = module_state::stopping;
    }
    if (!running)
        return qx_success();

    // No thread leaves the running list now: each finishing wrapper sees the
    // stopping state and leaves its record for this join.
    {
        qx_mutex_guard threads(&g_threads);
        for (thread_record& record : g_running) {
            int rc = pthread_join(record.handle, nullptr);
            if (rc != 0)
                QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot join thread. Result is %d", rc);
        }
        g_running.clear();
        g_free.clear();
    }
    pthread_attr_destroy(&g_attr);

    qx_mutex_guard state(&g_uninitializing);
    g_state = module_state::stopped;
    return qx_success();
}

} // namespace

qx_result qx_thread_start_ex(qx_thread_proc procedure, std::uint32_t thread_class, void* context)
{
    if (procedure == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_mutex_guard state(&g_uninitializing);
    // Refused while stopping, and outside the module's life, when nobody would join the thread.
    if (g_state != module_state::running)
        return qx_error(QX_CODE_GENERIC);
    qx_mutex_guard threads(&g_threads);
    qx_result result = qx_guard_allocation(
        [&]() -> qx_result {
            if (g_free.empty())
                g_free.emplace_back();
            g_running.splice(g_running.end(), g_free, std::prev(g_free.end()));
            thread_record& record = g_running.back();
            record.self = std::prev(g_running.end());
            record.procedure = procedure;
            record.context = context;
            record.nice = nice_of_class(thread_class);
            int rc = pthread_create(&record.handle, &g_attr, wrapper, &record);
            if (rc != 0) {
                g_free.splice(g_free.end(), g_running, record.self);
                return qx_errno_failure(rc);
            }
            return qx_success();
        },
        [](qx_result) { QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot allocate Thread struct."); });
    return result;
}

qx_result qx_thread_start(qx_thread_proc procedure, void* context)
{
    return qx_thread_start_ex(procedure, QX_THREAD_CLASS_NORMAL, context);
}

qx_thread_id qx_thread_get_current_thread_id()
{
    return pthread_self();
}

int qx_thread_ids_equal(qx_thread_id a, qx_thread_id b)
{
    return pthread_equal(a, b) ? 1 : 0;
}

int qx_thread_may_sleep()
{
    return 1;
}

qx_init_descriptor* qx_thread_get_init_descriptor()
{
    static qx_init_descriptor d;
    d = {"thread", thread_module_init, thread_module_uninit, nullptr};
    return &d;
}

qx_result qx_thread_use()
{
    return qx_init_schedule_module_initialization(qx_thread_get_init_descriptor());
}
