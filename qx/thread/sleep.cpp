// Sleeping for a time value (one sleep; an interrupted sleep is not resumed).
#include <ctime>

#include "qx/qx_log.h"
#include "qx/qx_thread.h"

// Blocks the calling thread for a relative time, which it converts to nanoseconds and passes to
// nanosleep(). Null, zero and absolute times are refused as invalid arguments, and other
// conversion errors are returned unchanged. The unit helpers each build a time value and come
// through here, so the same checks cover them.
qx_result qx_thread_sleep(const qx_time* time)
{
    if (time == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (qx_is_code(qx_time_IsZero(time), QX_CODE_YES)) {
        QX_LOG(QX_LOG_CAT_SLEEP, QX_LOG_ERROR, "Cannot sleep for zero time.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // A point in time is no duration: sleeping "until 1970 + n" would never end.
    if (time->kind != QX_TIME_RELATIVE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t ns = 0;
    qx_result r = qx_time_getNanoseconds(time, &ns);
    if (qx_failed(r)) {
        if (qx_is_code(r, QX_CODE_ZERO)) {
            QX_LOG(QX_LOG_CAT_SLEEP, QX_LOG_ERROR, "Cannot sleep for zero nanoseconds.");
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
        QX_LOG(QX_LOG_CAT_SLEEP, QX_LOG_ERROR, "Cannot get nanoseconds of time to sleep. Result is %_r (%_z)",
               &r, &r);
        return r;
    }
    // timespec needs the nanoseconds below one second: 1,500,000,000 ns becomes 1 s and
    // 500,000,000 ns.
    const std::uint64_t seconds = ns / 1000000000u;
    const auto nanoseconds = static_cast<std::uint32_t>(ns % 1000000000u);
    QX_LOG(QX_LOG_CAT_SLEEP, QX_LOG_DEBUG, "[SLEEP] %ll_u seconds, %l_u nanoseconds",
           static_cast<unsigned long long>(seconds), nanoseconds);
    timespec request{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
    nanosleep(&request, nullptr);
    QX_LOG(QX_LOG_CAT_SLEEP, QX_LOG_DEBUG, "[SLEEP] done");
    return qx_success();
}

namespace {

// The setter picks the unit, so the four public helpers differ only in the function they pass. A
// count of 0 is refused by qx_thread_sleep().
qx_result sleep_for(qx_result (*set)(qx_time*, std::uint64_t), std::uint64_t count)
{
    qx_time t{};
    set(&t, count);
    return qx_thread_sleep(&t);
}

} // namespace

qx_result qx_thread_sleep_s(std::uint64_t seconds)
{
    return sleep_for(qx_time_setSeconds, seconds);
}
qx_result qx_thread_sleep_ms(std::uint64_t milliseconds)
{
    return sleep_for(qx_time_setMilliseconds, milliseconds);
}
qx_result qx_thread_sleep_us(std::uint64_t microseconds)
{
    return sleep_for(qx_time_setMicroseconds, microseconds);
}
qx_result qx_thread_sleep_ns(std::uint64_t nanoseconds)
{
    return sleep_for(qx_time_setNanoseconds, nanoseconds);
}
