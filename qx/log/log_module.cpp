// The module "log": start and stop, destinations and the user log.
#include <cstring>
#include <new>

#include "log_internal.h"
#include "qx/qx_init.h"
#include "qx/qx_process_lifetime.h"

namespace talvek::qx::logging {

State& state()
{
    // Other objects may still write lines from their destructors while the
    // process exits.
    return qx_process_lifetime<State>();
}

namespace {

// Swaps a destination under the log lock; the old one closes after the
// lock is released, so a slow close never holds up other threads' lines.
void replace(std::unique_ptr<Destination>& slot, std::unique_ptr<Destination> next)
{
    State& s = state();
    std::unique_lock lock(s.lock);
    slot.swap(next);
    lock.unlock();
    next.reset();
}

} // namespace
} // namespace talvek::qx::logging

using namespace talvek::qx::logging;

qx_result qx_log_init()
{
    State& s = state();
    {
        std::lock_guard lock(s.lock);
        if (s.destination)
            return qx_error(QX_CODE_UNEXPECTED);
        std::memset(s.time_text, 0, sizeof(s.time_text));
        s.time_ms = 0;
        s.time_valid = false;
        s.line_counter = 0;
    }
    reset_thread_state();
    set_default_masks();
    recompute_formatting_mode();
    g_min_profile_msec.store(0, std::memory_order_relaxed);
    {
        // Both queue and destination must exist before the first line.
        std::unique_ptr<char[]> queue(new (std::nothrow) char[kQueueSize]);
        if (!queue)
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        std::lock_guard guard(s.atomic_lock);
        s.queue = std::move(queue);
        s.queue_used = 0;
        s.queue_trimmed = false;
    }
    replace(s.destination,
            open_destination(s.default_destination.empty() ? "stdout" : s.default_destination.c_str()));
    s.initialised.store(true, std::memory_order_release);
    qx_log_reset();
    return qx_success();
}

qx_result qx_log_uninit()
{
    State& s = state();
    std::unique_ptr<Destination> old;
    std::unique_ptr<Destination> old_user;
    {
        std::lock_guard lock(s.lock);
        flush_queue(s);
        s.initialised.store(false, std::memory_order_release);
        old.swap(s.destination);
        old_user.swap(s.user_destination);
    }
    reset_thread_state();
    std::lock_guard guard(s.atomic_lock);
    s.queue.reset();
    s.queue_used = 0;
    return qx_success();
}

qx_init_descriptor* qx_log_get_init_descriptor()
{
    static const qx_init_descriptor_getter kDependencies[] = {
        qx_time_get_init_descriptor, qx_spinlock_get_init_descriptor, qx_mutex_get_init_descriptor, nullptr};
    static qx_init_descriptor descriptor;
    descriptor = qx_init_descriptor{"log", qx_log_init, qx_log_uninit, kDependencies};
    return &descriptor;
}

qx_result qx_log_use(const qx_char* destination)
{
    if (destination)
        state().default_destination = destination;
    return qx_init_schedule_module_initialization(qx_log_get_init_descriptor());
}

qx_result qx_log_set_destination(const qx_char* destination)
{
    const char* text = destination && *destination ? destination : "stdout";
    State& s = state();
    // Before the module starts, an open destination would make its start
    // fail; the text becomes the one the start opens instead.
    if (!s.initialised.load(std::memory_order_acquire)) {
        s.default_destination = text;
        return qx_success();
    }
    replace(s.destination, open_destination(text));
    return qx_success();
}

qx_result qx_log_reset()
{
    set_default_masks();
    apply_settings_override();
    recompute_formatting_mode();
    return qx_success();
}

qx_result qx_userlog_init(const qx_char* destination)
{
    State& s = state();
    if (!s.initialised.load(std::memory_order_acquire))
        return qx_error(QX_CODE_UNEXPECTED);
    replace(s.user_destination, open_destination(destination));
    return qx_success();
}

qx_result qx_userlog_uninit()
{
    State& s = state();
    std::unique_ptr<Destination> old;
    {
        std::lock_guard lock(s.lock);
        old.swap(s.user_destination);
    }
    if (!old)
        return qx_error(QX_CODE_UNEXPECTED);
    forget_thread_tags();
    return qx_success();
}
