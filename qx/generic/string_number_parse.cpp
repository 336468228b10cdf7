// Text to number on the C library's parsers. A refused text is logged and
// answers failure QX_CODE_GENERIC; the out value is only written on success.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "qx/qx_log.h"
#include "qx/qx_string.h"

namespace {

// At least one digit, the whole text used and no range error. Base 0 reads
// decimal, 0x hexadecimal and leading-0 octal.
bool parse_signed(const qx_char* text, int base, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, base);
    return end != text && *end == '\0' && errno == 0;
}

bool parse_unsigned(const qx_char* text, int base, unsigned long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, base);
    return end != text && *end == '\0' && errno == 0;
}

// The C library's unsigned parsers accept a minus sign and negate; an
// unsigned text must not have one.
bool has_minus_sign(const qx_char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    return *text == '-';
}

qx_result refused()
{
    return qx_error(QX_CODE_GENERIC);
}

} // namespace

qx_result qx_string_to_ui16_a(const qx_char* text, std::uint16_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    long long v = 0;
    if (!parse_signed(text, 0, v) || v < 0 || v > 0xFFFF) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 16 bit integer.", text);
        return refused();
    }
    *value = static_cast<std::uint16_t>(v);
    return qx_success();
}

qx_result qx_string_to_si32_a(const qx_char* text, std::int32_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    long long v = 0;
    if (!parse_signed(text, 0, v) || v < INT32_MIN || v > INT32_MAX) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 32 bit integer.", text);
        return refused();
    }
    *value = static_cast<std::int32_t>(v);
    return qx_success();
}

qx_result qx_string_to_ui32_a(const qx_char* text, std::uint32_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    unsigned long long v = 0;
    // 0 is only taken from a text that says so, never from an empty one.
    if (has_minus_sign(text) || !parse_unsigned(text, 10, v) || v > UINT32_MAX ||
        (v == 0 && text[0] != '0')) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 32 bit unsigned integer.", text);
        return refused();
    }
    *value = static_cast<std::uint32_t>(v);
    return qx_success();
}

qx_result qx_string_hexstr_to_ui32_a(const qx_char* text, std::uint32_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    // One hexadecimal number (an optional 0x prefix); text after it is ignored.
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 16);
    if (end == text || errno != 0 || has_minus_sign(text) || v > UINT32_MAX) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 32 bit integer.", text);
        return refused();
    }
    *value = static_cast<std::uint32_t>(v);
    return qx_success();
}

qx_result qx_string_to_si64_a(const qx_char* text, std::int64_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    long long v = 0;
    if (!parse_signed(text, 0, v)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 64 bit integer.", text);
        return refused();
    }
    *value = v;
    return qx_success();
}

// The whole unsigned range is accepted, so every value that settings write
// reads back; a negative number is refused rather than wrapped.
qx_result qx_string_to_ui64_a(const qx_char* text, std::uint64_t* value)
{
    if (text == nullptr || value == nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    if (has_minus_sign(text)) {
        long long v = 0;
        if (!parse_signed(text, 0, v)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 64 bit integer.", text);
            return refused();
        }
        if (v < 0) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 64 bit UNSIGNED integer.", text);
            return refused();
        }
        *value = 0; // "-0"
        return qx_success();
    }
    unsigned long long v = 0;
    if (!parse_unsigned(text, 0, v)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot convert %s to 64 bit integer.", text);
        return refused();
    }
    *value = v;
    return qx_success();
}
