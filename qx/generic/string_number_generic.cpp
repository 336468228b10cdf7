// Portable decimal text to number conversions (used where no C library is
// available).
#include <cstdint>

#include "qx/qx_log.h"
#include "qx/qx_string.h"

namespace {

// Lets each caller choose its own result code and logging. read_decimal sets value only with ok
// and bad only with bad_char, so the other outcomes leave both as they were.
enum class Digits { ok, empty, bad_char, overflow };

// Decimal digits only, at most `limit`. On bad_char, `bad` is the offender.
Digits read_decimal(const qx_char* text, std::uint64_t limit, std::uint64_t& value, qx_char& bad)
{
    if (*text == '\0')
        return Digits::empty;
    std::uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        // Signs and spaces are refused as well; a caller that accepts a minus must step over it
        // first.
        if (*text < '0' || *text > '9') {
            bad = *text;
            return Digits::bad_char;
        }
        const unsigned digit = static_cast<unsigned>(*text - '0');
        // Tests before multiplying, so v cannot wrap. With the limit 18446744073709551615 and v =
        // 1844674407370955161, digit 5 gives a bound equal to v and passes, while digit 6 lowers
        // the bound by one and overflows. The limit must be at least 9, or limit - digit would
        // wrap.
        if (v > (limit - digit) / 10)
            return Digits::overflow;
        v = v * 10 + digit;
    }
    value = v;
    return Digits::ok;
}

} // namespace

qx_result qx_string_to_ui64_a_generic(const qx_char* text, std::uint64_t* value)
{
    if (text == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Passed string is null");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // Handled up front with its own message, so the default case below is left with bad characters
    // alone.
    if (*text == '\0') {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Empty string passed");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (value == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Output pointer is null");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // Parsing into a local leaves the caller's value untouched on failure.
    std::uint64_t v = 0;
    qx_char bad = 0;
    switch (read_decimal(text, UINT64_MAX, v, bad)) {
    case Digits::ok:
        *value = v;
        return qx_success();
    case Digits::overflow:
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Passed string %s contains a number too large to fit into UINT64", text);
        return qx_error(QX_CODE_OVERFLOW);
    default:
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Passed string contains illegal character %c", bad);
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
}

qx_result qx_string_to_si64_a_generic(const qx_char* text, std::int64_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const bool negative = *text == '-';
    const qx_char* digits = negative ? text + 1 : text;
    // Must come before read_decimal, which would report the missing digits as empty.
    if (negative && *digits == '\0') {
        *value = 0; // a lone minus sign reads as 0
        return qx_success();
    }
    // The negative range reaches one further than the positive one.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : INT64_MAX;
    std::uint64_t v = 0;
    qx_char bad = 0;
    switch (read_decimal(digits, limit, v, bad)) {
    // Negation is done in unsigned arithmetic, where it cannot overflow. For
    // "-9223372036854775808" v is 2^63, 0 - v is again 2^63, and the cast turns it into the lowest
    // signed value.
    case Digits::ok:
        *value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
        return qx_success();
    // Reached only for text without a minus sign, since a lone minus has already returned.
    case Digits::empty:
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Empty string passed");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    case Digits::overflow:
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG,
               "Passed string %s contains a number too large to fit into UINT64", text);
        return qx_error(QX_CODE_OVERFLOW);
    case Digits::bad_char:
        break;
    }
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Passed string contains illegal character %c", bad);
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// Accepts the same input as qx_string_to_ui64_a_generic but reports failures through the result
// alone, without logging.
qx_result qx_strtoui64_generic(const qx_char* text, std::uint64_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t v = 0;
    qx_char bad = 0;
    switch (read_decimal(text, UINT64_MAX, v, bad)) {
    case Digits::ok:
        *value = v;
        return qx_success();
    case Digits::overflow:
        return qx_error(QX_CODE_OVERFLOW);
    // Covers both empty text and a bad character, which the caller cannot tell apart.
    default:
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
}
