// The formatting engine: conversions, format errors, bounded writes, measuring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx/qx_printf.h"

namespace {

struct Outcome {
    qx_result result;
    std::string text; // up to the terminator, or the written bytes on failure
    std::size_t required;
};

// Formats into a buffer of `size` bytes guarded by a canary, so a write past
// the end is caught.
Outcome fmt(std::size_t size, const char* format, ...)
{
    std::vector<char> buffer(size + 8, '\x7f');
    std::size_t required = 0xDEAD;
    va_list args;
    va_start(args, format);
    qx_result r = qx_printf_format(size ? buffer.data() : buffer.data(), size, format, args, &required);
    va_end(args);
    for (std::size_t i = size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], '\x7f') << "write past the end for " << format;
    std::size_t n = 0;
    while (n < size && buffer[n] != '\0' && buffer[n] != '\x7f')
        ++n;
    return {r, std::string(buffer.data(), n), required};
}

Outcome measure(const char* format, ...)
{
    std::size_t required = 0xDEAD;
    va_list args;
    va_start(args, format);
    qx_result r = qx_printf_get_required_buffer_size(format, args, &required);
    va_end(args);
    return {r, {}, required};
}

bool is_failure(qx_result r, std::uint32_t code)
{
    return qx_failed(r) && qx_is_code(r, code);
}

struct TextCase {
    Outcome got;
    const char* expected;
};

TEST(PrintfConversions, ProduceExactText)
{
    const qx_result oom = 0x82050002u;
    const unsigned char guid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const TextCase cases[] = {
        {fmt(64, "plain"), "plain"},
        {fmt(64, "100%%"), "100%"},
        {fmt(64, "%d|%i", 0, -7), "0|-7"},
        {fmt(64, "%5d", -42), "  -42"},
        {fmt(64, "%05d", -42), "-0042"},
        {fmt(64, "%05u|%5u", 42u, 42u), "00042|   42"},
        {fmt(64, "%2d", 12345), "12345"},
        {fmt(64, "%d", INT32_MIN), "-2147483648"},
        {fmt(64, "%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {fmt(64, "%ld|%zd", -5LL, 6LL), "-5|6"},
        {fmt(64, "%hd", 70000), "70000"}, // promoted value, not narrowed
        {fmt(64, "%u", 4294967295u), "4294967295"},
        {fmt(64, "%lu", 18446744073709551615ULL), "18446744073709551615"},
        {fmt(64, "%o|%x|%X", 8u, 0xabcu, 0xabcu), "10|abc|ABC"},
        {fmt(64, "%08X", 0xA1B2u), "0000A1B2"},
        {fmt(64, "%'-+ #d", 3), "3"}, // accepted flags without effect
        {fmt(64, "%c%c", 'o', 'k'), "ok"},
        {fmt(64, "[%s]", "abc"), "[abc]"},
        {fmt(64, "[%5s]", "abc"), "[  abc]"},
        {fmt(64, "[%s]", static_cast<const char*>(nullptr)), "[(null)]"},
        {fmt(64, "[%_s]", static_cast<const qx_char*>(nullptr)), "[(null)]"},
        {fmt(64, "%8s", "vpui"), "    vpui"},
        {fmt(64, "%p", static_cast<void*>(nullptr)), "0x0000000000000000"},
        {fmt(64, "%_p|%_P", reinterpret_cast<void*>(0xabcdefULL), reinterpret_cast<void*>(0x1ULL)),
         "0x0000000000ABCDEF|0x0000000000000001"},
        {fmt(64, "%_r", &oom), "0x82050002"},
        {fmt(64, "%_g", guid), "000102030405060708090A0B0C0D0E0F"},
        {fmt(64, "%_k", 0xC0A80001u), "192.168.0.1"},
        {fmt(64, "%_k", 0u), "0.0.0.0"},
        {fmt(64, "%_k", 0xFFFFFFFFu), "255.255.255.255"},
        {fmt(64, "%4_b|%_b", 7u, 10u), "   7|10"},
        {fmt(64, "%_h|%_H|%_H|%10_h", 10u, 0xABu, 0x1234u, 1u), "0a|AB|1234|01"},
        {fmt(64, "%h_u|%l_u|%ll_u|%z_u", 65535u, 4294967295u, 1ULL << 40, 5ULL),
         "65535|4294967295|1099511627776|5"},
        {fmt(64, "%h_x|%l_X", 0xabu, 255u), "00ab|000000FF"},
        {fmt(64, "%ll_X|%z_x", 0xABCULL, 0xabcULL), "0000000000000ABC|0000000000000abc"},
        {fmt(64, "[%06ll_u]", 42ULL), "[000042]"},
        {fmt(64, "%l_u|%d", 7u, 9), "7|9"}, // %l_u takes 32 bits, the next argument stays in step
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(qx_failed(c.got.result)) << c.expected;
        EXPECT_EQ(c.got.text, c.expected);
        EXPECT_EQ(c.got.required, std::strlen(c.expected) + 1) << c.expected;
    }
}

TEST(PrintfConversions, ResultDescriptionMatchesTheResultModule)
{
    const qx_result oom = 0x82050002u;
    char expected[256];
    std::size_t size = sizeof(expected);
    ASSERT_FALSE(qx_failed(qx_get_result_description2(oom, expected, &size)));
    Outcome got = fmt(300, "Result is %_r (%_z)", &oom, &oom);
    EXPECT_FALSE(qx_failed(got.result));
    EXPECT_EQ(got.text, std::string("Result is 0x82050002 (") + expected + ")");
    EXPECT_EQ(measure("(%_z)", &oom).required, std::strlen(expected) + 3);

    // A description that does not fit fails whole rather than being cut.
    Outcome small = fmt(8, "%_z", &oom);
    EXPECT_TRUE(is_failure(small.result, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_TRUE(
        is_failure(fmt(64, "%_z", static_cast<const qx_result*>(nullptr)).result, QX_CODE_INVALID_ARGUMENT));
}

TEST(PrintfErrors, FormatErrorsAreCode121)
{
    const Outcome cases[] = {
        fmt(64, "%.2d", 1), fmt(64, "%*d", 3, 1), fmt(64, "%--d", 1), fmt(64, "%00d", 1), fmt(64, "%f", 1.0),
        fmt(64, "abc%"),    fmt(64, "%l"),        fmt(64, "%_X", 1u), fmt(64, "%_u", 1u), fmt(64, "%_x", 1u),
        fmt(64, "%_q", 1u), fmt(64, "%_"),        fmt(64, "%y"),      fmt(64, "%hhd", 1),
    };
    for (const auto& c : cases)
        EXPECT_TRUE(is_failure(c.result, QX_CODE_PRINTF_FORMAT)) << std::hex << c.result;
    // Measuring sees the same errors.
    EXPECT_TRUE(is_failure(measure("%.1s", "x").result, QX_CODE_PRINTF_FORMAT));
}

TEST(PrintfBuffer, MeasureThenFitExactly)
{
    Outcome m = measure("abc%d", 12345);
    EXPECT_FALSE(qx_failed(m.result));
    EXPECT_EQ(m.required, 9u);

    // The number does not fit: the text so far stays, the number is all or nothing.
    Outcome cut = fmt(6, "abc%d", 12345);
    EXPECT_TRUE(is_failure(cut.result, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(cut.required, 0xDEADu) << "the required size is not stored when a conversion fails";
    EXPECT_EQ(cut.text, "abc");

    // Only the terminator is missing.
    Outcome small = fmt(8, "abc%d", 12345);
    EXPECT_TRUE(is_failure(small.result, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(small.text, "abc12345");

    Outcome exact = fmt(9, "abc%d", 12345);
    EXPECT_FALSE(qx_failed(exact.result));
    EXPECT_EQ(exact.text, "abc12345");
}

TEST(PrintfBuffer, EveryConversionStopsAtTheEnd)
{
    // For each format: every size below the needed one fails with QX_CODE_BUFFER_TOO_SMALL and
    // never writes past the buffer (the canary in fmt); the needed size works.
    const qx_result r = 0x02050021u;
    const unsigned char guid[16] = {};
    struct Row {
        const char* format;
        std::size_t needed;
        Outcome (*run)(std::size_t size, const void* a, const void* b);
    };
    const Row rows[] = {
        {"literal", 8, [](std::size_t s, const void*, const void*) { return fmt(s, "literal"); }},
        {"%5s", 6, [](std::size_t s, const void*, const void*) { return fmt(s, "%5s", "ab"); }},
        {"%_k", 12, [](std::size_t s, const void*, const void*) { return fmt(s, "%_k", 0xC0A80001u); }},
        {"%_r", 11, [](std::size_t s, const void* a, const void*) { return fmt(s, "%_r", a); }},
        {"%_g", 33, [](std::size_t s, const void*, const void* b) { return fmt(s, "%_g", b); }},
        {"%p", 19, [](std::size_t s, const void*, const void*) { return fmt(s, "%p", nullptr); }},
        {"%-05d", 6, [](std::size_t s, const void*, const void*) { return fmt(s, "%-05d", -1); }},
        {"x%c", 3, [](std::size_t s, const void*, const void*) { return fmt(s, "x%c", 'y'); }},
    };
    for (const auto& row : rows) {
        for (std::size_t size = 1; size < row.needed; ++size)
            EXPECT_TRUE(is_failure(row.run(size, &r, guid).result, QX_CODE_BUFFER_TOO_SMALL))
                << row.format << " size " << size;
        Outcome ok = row.run(row.needed, &r, guid);
        EXPECT_FALSE(qx_failed(ok.result)) << row.format;
        EXPECT_EQ(ok.text.size() + 1, row.needed) << row.format;
    }
    char one;
    EXPECT_TRUE(is_failure(qx_printf_format2(&one, 0, nullptr, "x"), QX_CODE_BUFFER_TOO_SMALL));
}

TEST(PrintfBuffer, StringFormatEmptiesOnFailure)
{
    char buffer[6] = "zzzzz";
    EXPECT_TRUE(
        is_failure(qx_string_format(buffer, sizeof(buffer), "%s", "too long"), QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_TRUE(is_failure(qx_string_format(buffer, sizeof(buffer), "%.1d", 1), QX_CODE_PRINTF_FORMAT));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_FALSE(qx_failed(qx_string_format(buffer, sizeof(buffer), "%d-%d", 12, 34)));
    EXPECT_STREQ(buffer, "12-34");
}

} // namespace

namespace {

enum class Color : std::uint8_t { red = 3 };

TEST(PrintfChecked, SameTextAsTheEngine)
{
    const qx_result r = 0x82050002u;
    const unsigned char guid[16] = {0xAB};
    std::string name = "Media";
    char checked[128];
    char plain[128];
    ASSERT_FALSE(qx_failed(qx_format(checked, sizeof(checked), "%s|%5d|%lu|%l_X|%_r|%_g|%_k|%c|%d|%s", name,
                                     -42, 7UL, 255u, &r, guid, 0x7F000001u, 'x', Color::red, "lit")));
    ASSERT_FALSE(
        qx_failed(qx_string_format(plain, sizeof(plain), "%s|%5d|%lu|%l_X|%_r|%_g|%_k|%c|%d|%s", name.c_str(),
                                   -42, 7UL, 255u, &r, guid, 0x7F000001u, 'x', 3, "lit")));
    EXPECT_STREQ(checked, plain);
    // Runtime failures stay runtime answers.
    char small[4];
    qx_result fit = qx_format(small, sizeof(small), "%s", name);
    EXPECT_TRUE(qx_failed(fit) && qx_is_code(fit, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(small[0], '\0');
}

// What the front end refuses at compile time (each would stop the build):
//   qx_format(b, n, "%d", 1LL);       a 64-bit value for a 32-bit conversion
//   qx_format(b, n, "%lu", 1u);       a 32-bit value for a 64-bit conversion
//   qx_format(b, n, "%s", 5);         a number for a string
//   qx_format(b, n, "%_z", &int_var); anything but a result address
//   qx_format(b, n, "%_X", 1u);       no size modifier
//   qx_format(b, n, "%.2d", 1);       precision
//   qx_format(b, n, "%d %d", 1);      too few arguments

} // namespace
