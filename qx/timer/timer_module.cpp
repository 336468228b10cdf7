// The module "timer": the one-shot timer thread and the dead-clients thread
// of periodic timers. Its stop is refused while periodic timers exist.
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_thread.h"
#include "qx/qx_timer.h"
#include "timer_internal.h"

namespace talvek::qx::timers {

qx_result to_nanoseconds(const qx_time* time, std::chrono::nanoseconds* out)
{
    std::uint64_t count = 0;
    qx_result result = qx_time_getNanoseconds(time, &count);
    if (qx_failed(result))
        return result;
    // Durations beyond the clock's range (about 292 years) are cut to it.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX / 2);
    *out = std::chrono::nanoseconds(static_cast<std::int64_t>(count > limit ? limit : count));
    return result;
}

namespace {

qx_result timer_init()
{
    qx_result result = one_shot_start();
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot initialize one shot timer implementation. Result is %_r (%_z)", &result, &result);
        return result;
    }
    result = periodic_start();
    if (qx_failed(result)) {
        one_shot_stop();
        return result;
    }
    return qx_success();
}

qx_result timer_uninit()
{
    qx_result result = periodic_may_stop();
    if (qx_failed(result))
        return result;
    periodic_stop();
    one_shot_stop();
    return qx_success();
}

} // namespace
} // namespace talvek::qx::timers

qx_init_descriptor* qx_timer_get_init_descriptor()
{
    static const qx_init_descriptor_getter dependencies[] = {
        qx_thread_get_init_descriptor, qx_mutex_get_init_descriptor, qx_condvar_get_init_descriptor, nullptr};
    static qx_init_descriptor descriptor;
    descriptor = {"timer", talvek::qx::timers::timer_init, talvek::qx::timers::timer_uninit, dependencies};
    return &descriptor;
}

qx_result qx_timer_use()
{
    return qx_init_schedule_module_initialization(qx_timer_get_init_descriptor());
}
