// Number to decimal text.
#include <cstdint>

#include "qx/qx_log.h"
#include "qx/qx_string.h"

namespace {

// Writes the digits of `value` and a NUL (at most QX_UI64_TEXT_SIZE bytes).
void write_decimal(std::uint64_t value, qx_char* buffer)
{
    // Division yields the lowest digit first, so digits are collected here and then turned round.
    qx_char reversed[QX_UI64_TEXT_SIZE];
    std::size_t n = 0;
    // The body runs before the test so that 0 still produces one digit.
    do {
        reversed[n++] = static_cast<qx_char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // For 407 the collected digits are 7, 0, 4; reading from the back writes "407".
    for (std::size_t i = 0; i < n; ++i)
        buffer[i] = reversed[n - 1 - i];
    buffer[n] = '\0';
}

} // namespace

qx_result qx_string_from_ui64_a(std::uint64_t value, qx_char* buffer)
{
    // Only null can be checked: no size is passed, so the caller must provide room for 20 digits
    // and a NUL, which the largest value needs.
    if (buffer == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Null pointer passed as output buffer");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    write_decimal(value, buffer);
    return qx_success();
}

qx_result qx_string_from_ui64_a_generic(std::uint64_t value, qx_char* buffer)
{
    if (buffer == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Null pointer passed as output buffer");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    write_decimal(value, buffer);
    return qx_success();
}

qx_result qx_string_from_si64_a(std::int64_t, qx_char*)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
