// Time values: unit conversion, distances, comparisons and arithmetic.
#include <cstdint>
#include <limits>
#include <utility>

#include "qx/qx_time.h"

namespace {

// Converts, compares and scales time values whose units are a factor of 1000 apart. Getters and
// qx_time_diff both go through convert, which reports a zero result as a failure; getters hand
// that on, while diff counts it as 0. Diff in turn uses the same code inside a success to say that
// two values are equal, and Subtract and IsEqual are built on it. Products are checked against
// this maximum divided by the factor, before multiplying, because unsigned overflow would wrap
// silently.
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

// Units are consecutive numbers from -3 (nanoseconds) to 0 (seconds), finer ones being lower. The
// check keeps any difference between two units within 3.
bool valid_unit(std::int32_t unit)
{
    return unit >= QX_TIME_UNIT_NANOSECONDS && unit <= QX_TIME_UNIT_SECONDS;
}

// With checked units there are at most 3 steps, so the result is at most 1000000000.
std::uint64_t power_of_1000(std::int32_t steps)
{
    std::uint64_t p = 1;
    for (std::int32_t i = 0; i < steps; ++i)
        p *= 1000;
    return p;
}

// The count of `t` in `unit`: 78 when zero or truncated to zero, 77 on
// overflow, 3 for an invalid unit.
qx_result convert(const qx_time& t, std::int32_t unit, std::uint64_t* out)
{
    const std::uint64_t count = t.count;
    const std::int32_t from = t.unit;
    // Tested before the units, so a zero count answers QX_CODE_ZERO even with an invalid unit.
    if (count == 0)
        return qx_error(QX_CODE_ZERO);
    if (!valid_unit(from) || !valid_unit(unit))
        return qx_error(QX_CODE_UNEXPECTED);
    // A higher unit number is coarser, so the count is divided: from -3 to 0 is three steps, and
    // 2999999999 ns becomes 2 s.
    if (unit > from) {
        const std::uint64_t divisor = power_of_1000(unit - from);
        if (count < divisor)
            return qx_error(QX_CODE_ZERO);
        *out = count / divisor;
    } else if (unit < from) {
        const std::uint64_t factor = power_of_1000(from - unit);
        // For a factor of 1000 the limit is 18446744073709551; that count still fits and the next
        // one does not.
        if (count > k_max / factor)
            return qx_error(QX_CODE_OVERFLOW);
        *out = count * factor;
    } else {
        *out = count;
    }
    return qx_success();
}

// Overwrites all three fields, so a value that was absolute before becomes a duration.
qx_result set(qx_time* t, std::int32_t unit, std::uint64_t count)
{
    if (t == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    t->unit = unit;
    t->count = count;
    t->kind = QX_TIME_RELATIVE;
    return qx_success();
}

// Converts into a local first, so the caller's count is untouched on failure. A caller that
// accepts 0 has to test for QX_CODE_ZERO, since zero arrives as a failure.
qx_result get(const qx_time* t, std::int32_t unit, std::uint64_t* count)
{
    if (t == nullptr || count == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t value = 0;
    qx_result r = convert(*t, unit, &value);
    if (qx_failed(r))
        return r;
    *count = value;
    return qx_success();
}

bool is_relative(const qx_time& t)
{
    return t.kind == QX_TIME_RELATIVE;
}

} // namespace

qx_result qx_time_setSeconds(qx_time* time, std::uint64_t count)
{
    return set(time, QX_TIME_UNIT_SECONDS, count);
}
qx_result qx_time_setMilliseconds(qx_time* time, std::uint64_t count)
{
    return set(time, QX_TIME_UNIT_MILLISECONDS, count);
}
qx_result qx_time_setMicroseconds(qx_time* time, std::uint64_t count)
{
    return set(time, QX_TIME_UNIT_MICROSECONDS, count);
}
qx_result qx_time_setNanoseconds(qx_time* time, std::uint64_t count)
{
    return set(time, QX_TIME_UNIT_NANOSECONDS, count);
}
qx_result qx_time_setZero(qx_time* time)
{
    return set(time, QX_TIME_UNIT_SECONDS, 0);
}

qx_result qx_time_getSeconds(const qx_time* time, std::uint64_t* count)
{
    return get(time, QX_TIME_UNIT_SECONDS, count);
}
qx_result qx_time_getMilliseconds(const qx_time* time, std::uint64_t* count)
{
    return get(time, QX_TIME_UNIT_MILLISECONDS, count);
}
qx_result qx_time_getMicroseconds(const qx_time* time, std::uint64_t* count)
{
    return get(time, QX_TIME_UNIT_MICROSECONDS, count);
}
qx_result qx_time_getNanoseconds(const qx_time* time, std::uint64_t* count)
{
    return get(time, QX_TIME_UNIT_NANOSECONDS, count);
}

qx_result qx_time_IsZero(const qx_time* time)
{
    // Null and absolute values answer no, not an error, even when the absolute count is 0.
    const bool zero = time != nullptr && is_relative(*time) && time->count == 0;
    return qx_success(zero ? QX_CODE_YES : QX_CODE_NO);
}

qx_result qx_time_diff(const qx_time* a, const qx_time* b, qx_time* out, std::int32_t* sign)
{
    if (a == nullptr || b == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Working on copies also lets the output be the same object as either input.
    const qx_time ta = *a, tb = *b; // copies: the record is packed
    if (is_relative(ta) != is_relative(tb))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Needed although convert checks units too: convert answers zero before looking at the unit,
    // and that answer would be taken as a valid 0 below.
    if (!valid_unit(ta.unit) || !valid_unit(tb.unit))
        return qx_error(QX_CODE_UNEXPECTED);

    // Bring the coarser value to the finer unit; one that truncates to zero counts as 0.
    const std::int32_t unit = ta.unit < tb.unit ? ta.unit : tb.unit;
    std::uint64_t ca = 0, cb = 0;
    // Each pair ties a value to the variable for its converted count, so the write through c lands
    // in ca or cb.
    for (auto [t, c] : {std::pair{&ta, &ca}, std::pair{&tb, &cb}}) {
        qx_result r = convert(*t, unit, c);
        if (qx_failed(r)) {
            if (!qx_is_code(r, QX_CODE_ZERO))
                return r;
            *c = 0;
        }
    }

    std::int32_t s = 0;
    std::uint64_t distance = 0;
    // The counts are unsigned, so the smaller is always taken from the larger and the direction is
    // kept in the sign.
    if (cb > ca) {
        s = 1;
        distance = cb - ca;
    } else if (ca > cb) {
        s = -1;
        distance = ca - cb;
    }
    if (out != nullptr) {
        out->unit = unit;
        out->count = distance;
        out->kind = QX_TIME_RELATIVE;
    }
    if (sign != nullptr)
        *sign = s;
    // Equality is a success with QX_CODE_ZERO, unlike the failure with the same code from convert.
    return s == 0 ? qx_success(QX_CODE_ZERO) : qx_success();
}

qx_result qx_time_Subtract(const qx_time* a, const qx_time* b, qx_time* out, std::int32_t* sign)
{
    // Swapped, so the sign is that of a minus b: 1 when a is larger.
    return qx_time_diff(b, a, out, sign);
}

qx_result qx_time_IsEqual(const qx_time* a, const qx_time* b)
{
    // Both sides are compared in the finer unit, so nothing is lost to truncation: 2 s equals
    // 2000000000 ns but not 2000000001 ns. Comparing a duration with a point in time is an error,
    // not a no.
    qx_result r = qx_time_diff(a, b, nullptr, nullptr);
    if (qx_failed(r))
        return r;
    return qx_success(qx_is_code(r, QX_CODE_ZERO) ? QX_CODE_YES : QX_CODE_NO);
}

qx_result qx_time_Multiply(const qx_time* time, std::uint64_t factor, qx_time* out)
{
    // Refusing a zero factor also protects the division in the overflow check below.
    if (time == nullptr || out == nullptr || factor == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_time t = *time;
    if (!is_relative(t))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // For a factor of 4 the largest count allowed is 2^62 - 1.
    if (t.count > k_max / factor)
        return qx_error(QX_CODE_OVERFLOW);
    *out = qx_time{t.unit, t.count * factor, QX_TIME_RELATIVE};
    return qx_success();
}

// The unit stays the same and the remainder is dropped. A quotient of 0, such as 5 / 7, is a plain
// success here, unlike in the getters.
qx_result qx_time_Divide(const qx_time* time, std::uint32_t divisor, qx_time* out)
{
    if (time == nullptr || out == nullptr || divisor == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_time t = *time;
    if (!is_relative(t))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = qx_time{t.unit, t.count / divisor, QX_TIME_RELATIVE};
    return qx_success();
}
