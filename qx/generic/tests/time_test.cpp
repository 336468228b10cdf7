// Time values: conversions with truncation and overflow, distances, the
// "Zero" answer, arithmetic, clocks and the civil date text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qx/qx_init.h"
#include "qx/qx_time.h"

namespace {

// Checks the time API through its public functions: unit conversion, distances, arithmetic, clocks
// and date text. Conversions and distances are table driven, each row running under its own trace
// label, with rel and abs_us building the inputs, invalid units included. The date tests share a
// fixture that sets TZ and reruns the module's init, because qx_time_format uses the offset stored
// there and not the current zone. Its TearDown repeats the init without TZ, so a zone chosen by
// one test does not reach the next.
qx_time rel(std::int32_t unit, std::uint64_t count)
{
    return qx_time{unit, count, QX_TIME_RELATIVE};
}

// Same shape as the values the clock functions return: absolute, in microseconds.
qx_time abs_us(std::uint64_t count)
{
    return qx_time{QX_TIME_UNIT_MICROSECONDS, count, QX_TIME_ABSOLUTE};
}

using getter = qx_result (*)(const qx_time*, std::uint64_t*);

// One row of the conversion table. The getter picks the target unit, while the source unit sits in
// the value itself.
struct conversion_case {
    const char* what;
    qx_time value;
    getter get;
    bool ok;
    std::uint32_t code; // result code (failure code when !ok)
    // Compared only when ok is true; for a failing row the loop expects its own marker value
    // instead.
    std::uint64_t count;
};

TEST(TimeConversion, TruncationOverflowAndInvalidUnits)
{
    // The two limit rows sit on either side of the 64-bit maximum 18446744073709551615:
    // 18446744073709551 s gives 18446744073709551000 ms, which fits, and one second more gives
    // 18446744073709552000, which does not.
    const conversion_case cases[] = {
        {"999 ms to s truncates to zero", rel(-1, 999), qx_time_getSeconds, false, QX_CODE_ZERO, 0},
        {"1999 ms to s", rel(-1, 1999), qx_time_getSeconds, true, 0, 1},
        {"0 s to ms is zero", rel(0, 0), qx_time_getMilliseconds, false, QX_CODE_ZERO, 0},
        {"0 s in its own unit is still zero", rel(0, 0), qx_time_getSeconds, false, QX_CODE_ZERO, 0},
        {"max/1000 s to ms fits", rel(0, 18446744073709551ull), qx_time_getMilliseconds, true, 0,
         18446744073709551000ull},
        {"max/1000+1 s to ms overflows", rel(0, 18446744073709552ull), qx_time_getMilliseconds, false,
         QX_CODE_OVERFLOW, 0},
        {"s to ns multiplies by 1e9", rel(0, 3), qx_time_getNanoseconds, true, 0, 3000000000ull},
        {"ns to s divides by 1e9", rel(-3, 2999999999ull), qx_time_getSeconds, true, 0, 2},
        {"us to ms", rel(-2, 1500), qx_time_getMilliseconds, true, 0, 1},
        {"same unit unchanged", rel(-2, 7), qx_time_getMicroseconds, true, 0, 7},
        {"absolute values convert too", abs_us(5000000), qx_time_getSeconds, true, 0, 5},
        {"unit 1 is invalid", rel(1, 5), qx_time_getSeconds, false, QX_CODE_UNEXPECTED, 0},
        {"unit -4 is invalid", rel(-4, 5), qx_time_getSeconds, false, QX_CODE_UNEXPECTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker that is no row's expected count, so a write on a failure path shows up.
        std::uint64_t out = 12345;
        const qx_time before = c.value;
        qx_result r = c.get(&c.value, &out);
        EXPECT_EQ(qx_failed(r), !c.ok);
        // A zero answer is a failure that carries QX_CODE_ZERO, so the failed state and the code
        // are checked separately.
        EXPECT_TRUE(qx_is_code(r, c.code)) << std::hex << r;
        EXPECT_EQ(out, c.ok ? c.count : 12345u) << "a failure leaves the output alone";
        EXPECT_EQ(0, std::memcmp(&before, &c.value, sizeof before)) << "the value itself is not changed";
    }
}

TEST(TimeConversion, SettersMakeRelativeValues)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, 1500);
    // The unary plus makes a temporary copy of the field. The record is packed, and EXPECT_EQ
    // takes its arguments by reference, which cannot bind to a packed field.
    EXPECT_EQ(+t.unit, QX_TIME_UNIT_MILLISECONDS);
    EXPECT_EQ(+t.count, 1500u);
    EXPECT_EQ(+t.kind, QX_TIME_RELATIVE);
    // Zero is stored in seconds whatever unit was there before, so the milliseconds set above must
    // be gone.
    qx_time_setZero(&t);
    EXPECT_EQ(+t.unit, QX_TIME_UNIT_SECONDS);
    EXPECT_EQ(+t.count, 0u);
    EXPECT_TRUE(qx_is_code(qx_time_IsZero(&t), QX_CODE_YES));
    // IsZero looks at the raw count, so 1 ns is not zero although it would truncate to zero in a
    // coarser unit.
    qx_time_setNanoseconds(&t, 1);
    EXPECT_TRUE(qx_is_code(qx_time_IsZero(&t), QX_CODE_NO));
    const qx_time absolute_zero = abs_us(0);
    EXPECT_TRUE(qx_is_code(qx_time_IsZero(&absolute_zero), QX_CODE_NO)) << "an absolute value is never zero";
}

// One row of the distance table. The sign is that of b minus a: 1 when b is larger, -1 when a is
// larger, 0 when equal. For a failing row only the result code counts.
struct diff_case {
    const char* what;
    qx_time a, b;
    bool ok;
    std::uint32_t code;
    std::int32_t unit;
    std::uint64_t count;
    std::int32_t sign;
};

TEST(TimeDistance, SignUnitAndZeroAnswer)
{
    // The expected unit is the finer of the two. For 1 s against 1500 ms both sides become
    // milliseconds, 1000 and 1500, so the distance is 500 with sign 1.
    const diff_case cases[] = {
        {"1 s to 1500 ms", rel(0, 1), rel(-1, 1500), true, 0, -1, 500, 1},
        {"2 s to 0 ms", rel(0, 2), rel(-1, 0), true, 0, -1, 2000, -1},
        {"equal across units", rel(0, 2), rel(-3, 2000000000ull), true, QX_CODE_ZERO, -3, 0, 0},
        {"coarser value truncating to zero counts as 0", rel(-3, 5), rel(0, 0), true, 0, -3, 5, -1},
        {"two zeros", rel(0, 0), rel(-1, 0), true, QX_CODE_ZERO, -1, 0, 0},
        {"absolute values", abs_us(100), abs_us(350), true, 0, -2, 250, 1},
        {"relative against absolute", rel(0, 1), abs_us(1), false, QX_CODE_INVALID_ARGUMENT, 0, 0, 0},
        {"overflow bringing to the finer unit", rel(0, 18446744073709552ull), rel(-1, 1), false,
         QX_CODE_OVERFLOW, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx_time out{};
        // 99 is never a valid sign, so a missing write cannot pass as an answer.
        std::int32_t sign = 99;
        qx_result r = qx_time_diff(&c.a, &c.b, &out, &sign);
        ASSERT_EQ(qx_failed(r), !c.ok) << std::hex << r;
        EXPECT_TRUE(qx_is_code(r, c.code)) << std::hex << r;
        // A failing row has no distance to look at, and the reversed call below would fail as
        // well.
        if (!c.ok)
            continue;
        EXPECT_EQ(+out.unit, c.unit);
        EXPECT_EQ(+out.count, c.count);
        EXPECT_EQ(+out.kind, QX_TIME_RELATIVE);
        EXPECT_EQ(sign, c.sign);

        // Subtract is the distance the other way round; IsEqual answers the zero case.
        std::int32_t back = 99;
        // Subtract swaps its arguments before calling diff, so passing b and a here must give the
        // same sign as above. The null output also checks that a caller may ask for the sign
        // alone.
        ASSERT_TRUE(qx_succeeded(qx_time_Subtract(&c.b, &c.a, nullptr, &back)));
        EXPECT_EQ(back, c.sign);
        // 31 and 32 are the numeric yes and no codes of IsEqual.
        EXPECT_TRUE(qx_is_code(qx_time_IsEqual(&c.a, &c.b), c.sign == 0 ? 31 : 32));
    }
}

TEST(TimeArithmetic, MultiplyAndDivide)
{
    qx_time out{};
    const qx_time ms = rel(-1, 1500);
    ASSERT_TRUE(qx_succeeded(qx_time_Multiply(&ms, 4, &out)));
    EXPECT_EQ(+out.count, 6000u);
    EXPECT_EQ(+out.unit, -1);
    // 1500 / 7 is 214.28..., stored as 214.
    ASSERT_TRUE(qx_succeeded(qx_time_Divide(&ms, 7, &out)));
    EXPECT_EQ(+out.count, 214u) << "division truncates";

    // 2^62 times 4 is exactly 2^64, one more than the count can hold, so this is the smallest
    // product that overflows.
    const qx_time big = rel(0, 1ull << 62);
    EXPECT_TRUE(qx_is_code(qx_time_Multiply(&big, 4, &out), QX_CODE_OVERFLOW));
    EXPECT_TRUE(qx_failed(qx_time_Multiply(&big, 4, &out)));
    // Scaling a point in time has no meaning, so both operations accept durations only.
    const qx_time point = abs_us(10);
    EXPECT_TRUE(qx_is_code(qx_time_Multiply(&point, 2, &out), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_time_Divide(&point, 2, &out), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_time_Divide(&ms, 0, &out), QX_CODE_INVALID_ARGUMENT));
    // A zero factor is refused as an argument error; it does not yield a zero duration.
    EXPECT_TRUE(qx_is_code(qx_time_Multiply(&ms, 0, &out), QX_CODE_INVALID_ARGUMENT));
}

TEST(TimeClock, CurrentUptimeAndSince)
{
    qx_time now{}, up{};
    ASSERT_TRUE(qx_succeeded(qx_time_get_current(&now)));
    EXPECT_EQ(+now.kind, QX_TIME_ABSOLUTE);
    EXPECT_EQ(+now.unit, QX_TIME_UNIT_MICROSECONDS);
    const std::uint64_t wall = static_cast<std::uint64_t>(::time(nullptr));
    // The two clocks are read one after the other, hence a tolerance of five seconds and no exact
    // match.
    EXPECT_NEAR(static_cast<double>(now.count / 1000000), static_cast<double>(wall), 5.0);

    // The start point for qx_time_since must come from the uptime clock. A value from
    // qx_time_get_current has the same kind and unit, so nothing in it would reveal the mix-up.
    ASSERT_TRUE(qx_succeeded(qx_time_get_uptime(&up)));
    qx_time since{};
    ASSERT_TRUE(qx_succeeded(qx_time_since(&up, &since)));
    EXPECT_EQ(+since.kind, QX_TIME_RELATIVE);

    // One hour ahead of the uptime, far enough that the clock cannot catch up before the call.
    qx_time future = up;
    future.count += 3600ull * 1000000;
    EXPECT_TRUE(qx_is_code(qx_time_since(&future, &since), QX_CODE_INVALID_ARGUMENT));
    // A duration has no position on the clock; diff refuses to compare it with the absolute
    // current uptime.
    const qx_time duration = rel(0, 1);
    EXPECT_TRUE(qx_is_code(qx_time_since(&duration, &since), QX_CODE_INVALID_ARGUMENT));
}

TEST(TimeClock, UTC32)
{
    std::uint32_t s = 0;
    // One microsecond short of the next second, to show that the fraction is cut off and not
    // rounded.
    const qx_time point = abs_us(1765399500ull * 1000000 + 999999);
    ASSERT_TRUE(qx_succeeded(qx_time_getUTC32(&point, &s)));
    EXPECT_EQ(s, 1765399500u);

    const qx_time duration = rel(0, 5);
    EXPECT_TRUE(qx_is_code(qx_time_getUTC32(&duration, &s), QX_CODE_INVALID_ARGUMENT));
    // 2^32 seconds is the first value too large for 32 bits; the next case takes the last one that
    // fits.
    const qx_time too_late = abs_us((1ull << 32) * 1000000);
    EXPECT_TRUE(qx_is_code(qx_time_getUTC32(&too_late, &s), QX_CODE_OVERFLOW));
    const qx_time last = abs_us(0xFFFFFFFFull * 1000000);
    ASSERT_TRUE(qx_succeeded(qx_time_getUTC32(&last, &s)));
    EXPECT_EQ(s, 0xFFFFFFFFu);
    // 10 us truncates to zero seconds, which qx_time_getSeconds reports as a failure, and getUTC32
    // passes on any such failure as QX_CODE_UNEXPECTED.
    const qx_time under_a_second = abs_us(10);
    EXPECT_TRUE(qx_is_code(qx_time_getUTC32(&under_a_second, &s), QX_CODE_UNEXPECTED));
}

// The module captures the local offset at start; the zone comes from TZ.
class TimeFormat : public ::testing::Test {
  protected:
    // The order matters: localtime_r need not reread TZ by itself, so tzset has to run before init
    // reads the offset.
    void start_in_zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
        ASSERT_TRUE(qx_succeeded(qx_time_get_init_descriptor()->init()));
    }
    // Runs after a failed test too, so the stored offset is always taken again without the test's
    // TZ.
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
        qx_time_get_init_descriptor()->init();
    }
};

TEST_F(TimeFormat, CivilDatesInUtc)
{
    start_in_zone("UTC");
    // Starts at -1 so that the expected 0 proves the function wrote it.
    std::int32_t offset = -1;
    ASSERT_TRUE(qx_succeeded(qx_time_get_local_offset(&offset)));
    EXPECT_EQ(offset, 0);
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {1765399500, "251210 20:45:00"}, {0, "700101 00:00:00"},
        {951782400, "000229 00:00:00"}, // leap day of a year divisible by 400
        {4102444799, "991231 23:59:59"}, {4102444800, "000101 00:00:00"}, // 2100: the two-digit year wraps
        {4107542399, "000228 23:59:59"}, {4107542400, "000301 00:00:00"}, // 2100 is no leap year
    };
    for (const auto& c : cases) {
        char text[32] = {};
        ASSERT_TRUE(
            qx_succeeded(qx_time_format(c.seconds, text, sizeof text, "%02d%02d%02d %02d:%02d:%02d")));
        EXPECT_EQ(std::string(text), c.text) << c.seconds;
    }
}

TEST_F(TimeFormat, OffsetIsTakenAtModuleStart)
{
    // POSIX gives the offset to add to local time to reach UTC, so a minus sign means east.
    start_in_zone("XST-2"); // two hours east of UTC
    std::int32_t offset = 0;
    ASSERT_TRUE(qx_succeeded(qx_time_get_local_offset(&offset)));
    EXPECT_EQ(offset, 7200);
    char text[32] = {};
    // 20:45:00 in UTC plus 7200 seconds is 22:45:00 on the same day.
    ASSERT_TRUE(qx_succeeded(qx_time_format(1765399500, text, sizeof text, "%02d%02d%02d %02d:%02d:%02d")));
    EXPECT_STREQ(text, "251210 22:45:00");

    // A later zone change is not seen until the module starts again.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(qx_succeeded(qx_time_format(1765399500, text, sizeof text, "%02d%02d%02d %02d:%02d:%02d")));
    EXPECT_STREQ(text, "251210 22:45:00");
}

TEST_F(TimeFormat, SmallBufferIsRefused)
{
    start_in_zone("UTC");
    // The text needs 15 characters and a terminator, so four bytes cannot hold it.
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(qx_failed(qx_time_format(1765399500, text, sizeof text, "%02d%02d%02d %02d:%02d:%02d")));
}

} // namespace
