// Time values: durations and points in time as a count in a decimal unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"

struct qx_init_descriptor;

// Unit: the power of 1000 of the count's unit.
inline constexpr std::int32_t QX_TIME_UNIT_SECONDS = 0;
inline constexpr std::int32_t QX_TIME_UNIT_MILLISECONDS = -1;
inline constexpr std::int32_t QX_TIME_UNIT_MICROSECONDS = -2;
inline constexpr std::int32_t QX_TIME_UNIT_NANOSECONDS = -3;

// Kind: a point in time (microseconds since 1970 UTC for the wall clock, or
// since an arbitrary origin for the uptime clock) or a duration.
inline constexpr std::uint32_t QX_TIME_ABSOLUTE = 0;
inline constexpr std::uint32_t QX_TIME_RELATIVE = 1;

// Packed: bind its fields by value (copy them out), never by reference or
// pointer, as a field may sit at an unaligned address.
#pragma pack(push, 1)
struct qx_time {
    std::int32_t unit;
    std::uint64_t count;
    std::uint32_t kind;
};
#pragma pack(pop)
static_assert(sizeof(qx_time) == 16, "qx_time is 16 bytes without padding");

// Relative values of a unit.
qx_result qx_time_setSeconds(qx_time* time, std::uint64_t count);
qx_result qx_time_setMilliseconds(qx_time* time, std::uint64_t count);
qx_result qx_time_setMicroseconds(qx_time* time, std::uint64_t count);
qx_result qx_time_setNanoseconds(qx_time* time, std::uint64_t count);
qx_result qx_time_setZero(qx_time* time);

// The count in a unit: failure QX_CODE_ZERO when zero or truncated to zero, QX_CODE_OVERFLOW on
// overflow, QX_CODE_UNEXPECTED for an invalid unit.
qx_result qx_time_getSeconds(const qx_time* time, std::uint64_t* count);
qx_result qx_time_getMilliseconds(const qx_time* time, std::uint64_t* count);
qx_result qx_time_getMicroseconds(const qx_time* time, std::uint64_t* count);
qx_result qx_time_getNanoseconds(const qx_time* time, std::uint64_t* count);

// Success QX_CODE_YES for a relative zero, else QX_CODE_NO.
qx_result qx_time_IsZero(const qx_time* time);

// Distance from a to b: out = |b - a| (relative, finer unit), sign +1 when
// b is larger, -1 when a is larger, 0 (and success QX_CODE_ZERO) when equal.
// `out` and `sign` may be null.
qx_result qx_time_diff(const qx_time* a, const qx_time* b, qx_time* out, std::int32_t* sign);
// qx_time_diff(b, a, ...).
qx_result qx_time_Subtract(const qx_time* a, const qx_time* b, qx_time* out, std::int32_t* sign);
// 31 when the distance is zero, 32 otherwise (failures as qx_time_diff).
qx_result qx_time_IsEqual(const qx_time* a, const qx_time* b);

// Relative values only (12 otherwise); 77 when the product overflows;
// factor and divisor must not be 0 (12).
qx_result qx_time_Multiply(const qx_time* time, std::uint64_t factor, qx_time* out);
qx_result qx_time_Divide(const qx_time* time, std::uint32_t divisor, qx_time* out);

// Wall clock, absolute, in microseconds since 1970 UTC.
qx_result qx_time_get_current(qx_time* time);
// Monotonic clock, absolute, in microseconds: only differences matter.
qx_result qx_time_get_uptime(qx_time* time);
// Distance from an earlier uptime value to now; a future value gives QX_CODE_INVALID_ARGUMENT.
qx_result qx_time_since(const qx_time* earlier, qx_time* out);

// Absolute value as whole seconds since 1970 (12 relative, 3 conversion, 77 overflow).
qx_result qx_time_getUTC32(const qx_time* time, std::uint32_t* seconds);

// Civil date and time of `seconds` plus the local offset, printed with a
// format receiving six ints: year % 100, month, day, hour, minute, second.
qx_result qx_time_format(std::int64_t seconds, char* buffer, std::size_t size, const char* format);

// Local offset in seconds east of UTC, for now.
qx_result qx_time_get_local_offset(std::int32_t* offset);

// Module "time": captures the local offset at start.
qx_init_descriptor* qx_time_get_init_descriptor();
qx_result qx_time_use();
