// Clocks, seconds since 1970, civil date text and the module "time".
#include <time.h>

#include <atomic>
#include <cstdint>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_printf.h"
#include "qx/qx_time.h"

namespace {

// Local offset in seconds east of UTC, captured at module start. Atomic
// because tests and late starts may read it while the module restarts.
std::atomic<std::int32_t> g_local_offset{0};

// Shared by both clocks, so their values look alike and only the caller knows which clock a value
// came from. The output is written only on success.
qx_result read_clock(clockid_t clock, qx_time* time)
{
    if (time == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return qx_error(QX_CODE_GENERIC);
    // Widened before multiplying, so the product is computed in 64 bits. Nanoseconds are cut to
    // whole microseconds: 2 s and 1999 ns give 2000001.
    const std::uint64_t us =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
    *time = qx_time{QX_TIME_UNIT_MICROSECONDS, us, QX_TIME_ABSOLUTE};
    return qx_success();
}

// Days since 1970-01-01 to a Gregorian date (eras of 400 years, years from 1 March).
void civil_from_days(std::int64_t z, std::int64_t* year, unsigned* month, unsigned* day)
{
    // Moves day 0 from 1970-01-01 to 1 March of year 0, so a leap day is the last day of its year.
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down: z = -1
    // gives era -1, not 0. The day of the era is then always 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that a plain division by 365 finds the year. Day 1460, the first
    // leap day of an era, gives (1460 - 1) / 365 = 3, the year begun in March of year 3.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each run of five from there has 153 days. Day 31 of the
    // year gives 157 / 153 = 1, which is April, and then day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Rounds down for negative values: -1 over 86400 gives -1, so the second before 1970 falls on the
// previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

qx_result time_module_init()
{
    std::int32_t offset = 0;
    // If the offset cannot be read, the stored one stays (0 on a first start) and the module still
    // starts.
    if (qx_succeeded(qx_time_get_local_offset(&offset)))
        g_local_offset.store(offset, std::memory_order_relaxed);
    return qx_success();
}

} // namespace

qx_result qx_time_get_current(qx_time* time)
{
    return read_clock(CLOCK_REALTIME, time);
}

// Uptime runs on the monotonic clock, so timeouts and profiling survive
// changes of the wall clock.
qx_result qx_time_get_uptime(qx_time* time)
{
    return read_clock(CLOCK_MONOTONIC, time);
}

qx_result qx_time_since(const qx_time* earlier, qx_time* out)
{
    if (earlier == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_time now{};
    qx_result r = qx_time_get_uptime(&now);
    if (qx_failed(r))
        return r;
    std::int32_t sign = 0;
    // Does the checks on kind and unit as well, so a relative start point fails here.
    r = qx_time_diff(earlier, &now, out, &sign);
    if (qx_failed(r))
        return r;
    // A start point later than now is refused. The distance is already in the output by then, so
    // callers must go by the result.
    if (sign < 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Turns diff's zero code for equal times into a plain success.
    return qx_success();
}

qx_result qx_time_getUTC32(const qx_time* time, std::uint32_t* seconds)
{
    if (time == nullptr || seconds == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (time->kind == QX_TIME_RELATIVE) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "time_getUTC32 is only applicable to absolute time values.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::uint64_t s = 0;
    qx_result r = qx_time_getSeconds(time, &s);
    // Includes absolute values under one second, whose truncation to zero counts as a failure.
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot get seconds. Result is %_r (%_z)", &r, &r);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    if (s > 0xFFFFFFFFull) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Overflow.");
        return qx_error(QX_CODE_OVERFLOW);
    }
    *seconds = static_cast<std::uint32_t>(s);
    return qx_success();
}

qx_result qx_time_format(std::int64_t seconds, char* buffer, std::size_t size, const char* format)
{
    if (buffer == nullptr || format == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // One offset serves all dates, so a date in another season still gets the offset in force at
    // module start.
    const std::int64_t local = seconds + g_local_offset.load(std::memory_order_relaxed);
    const std::int64_t days = floor_div(local, 86400);
    const std::int64_t in_day = local - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    // The second modulo keeps years before 0 in range: -1 becomes 99.
    const std::int64_t yy = ((year % 100) + 100) % 100;
    // The format receives six ints in the order year, month, day, hour, minute, second. The casts
    // matter because variadic arguments are not converted to match the format.
    return qx_string_format(buffer, size, format, static_cast<int>(yy), static_cast<int>(month),
                            static_cast<int>(day), static_cast<int>(in_day / 3600),
                            static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
}

// Read now, unlike the offset the module captured at start.
qx_result qx_time_get_local_offset(std::int32_t* offset)
{
    if (offset == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const time_t now = ::time(nullptr);
    // tm_gmtoff includes daylight saving time if it is in force now.
    tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return qx_error(QX_CODE_GENERIC);
    *offset = static_cast<std::int32_t>(local.tm_gmtoff);
    return qx_success();
}

// Returns the same static object on each call, so the pointer stays valid for the whole run.
qx_init_descriptor* qx_time_get_init_descriptor()
{
    static qx_init_descriptor d;
    d = {"time", time_module_init, nullptr, nullptr};
    return &d;
}

// Until the scheduled init has run, the stored offset is 0 and date text comes out in UTC.
qx_result qx_time_use()
{
    return qx_init_schedule_module_initialization(qx_time_get_init_descriptor());
}
