// GUID text forms and their parsers. Bytes are written and read in storage
// order in every form.
#include <cstring>
#include <string_view>

#include "qx/qx_guid.h"
#include "qx/qx_log.h"

namespace {

// Converts GUIDs to text and back in three shapes: 32 plain digits, digits grouped with dashes
// inside braces, and a shortened form without trailing zero bytes. The public functions mostly
// choose a layout and digit case for the shared writers and parsers. Parsers check the whole text
// before fill_from_digits touches the GUID, so a refused text leaves the caller's value as it was.
// Writers other than the shortest form take no buffer size and rely on the caller for enough room.
constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

// -1 for a character that is no hexadecimal digit.
int hex_value(char c, bool upper_only)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Upper case is accepted in either mode; upper_only shuts out just a to f.
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (!upper_only && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Writes two characters, high half first, so 0xA7 becomes A then 7. It adds no terminator and
// returns the position behind them, from which the next write continues.
char* put_byte(char* out, std::uint8_t b, const char* digits)
{
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0x0F];
    return out;
}

// The digits of `text` fill the GUID from byte 0; `skip` characters are passed
// over. The caller has checked every character.
void fill_from_digits(std::string_view text, std::string_view skip, QXGUID* guid)
{
    // Clearing first matters for short texts: bytes that receive no digits stay zero, which is how
    // the shortest form gets its dropped tail back.
    qx_guid_set_null(guid);
    std::size_t nibble = 0;
    for (char c : text) {
        if (skip.find(c) != std::string_view::npos)
            continue;
        const auto v = static_cast<std::uint8_t>(hex_value(c, false));
        std::uint8_t& b = guid->bytes[nibble / 2];
        // An even digit sets the high half and an odd one is merged into the low half: for 1F the
        // byte is first 0x10, then 0x1F. Skipped characters do not advance nibble, so a dash does
        // not disturb the pairing.
        b = (nibble % 2 == 0) ? static_cast<std::uint8_t>(v << 4) : static_cast<std::uint8_t>(b | v);
        ++nibble;
    }
}

qx_result parse_simple(const char* text, QXGUID* guid)
{
    if (text == nullptr || guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view s(text);
    // A wrong length gives the generic code, while a null pointer or a character that is no digit
    // gives invalid argument.
    if (s.size() != 32)
        return qx_error(QX_CODE_GENERIC);
    for (char c : s)
        if (hex_value(c, false) < 0)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
    fill_from_digits(s, {}, guid);
    return qx_success();
}

qx_result parse_bracketed(const char* text, std::size_t length, QXGUID* guid)
{
    if (text == nullptr || guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view s(text);
    if (s.size() != length)
        return qx_error(QX_CODE_GENERIC);
    std::size_t digits = 0;
    for (char c : s) {
        if (c == '{' || c == '}' || c == '-')
            continue;
        if (hex_value(c, false) < 0)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        ++digits;
    }
    // The length check alone does not bound the digits, since a text of the right length could
    // hold digits where braces and dashes belong. A 33rd digit would be stored at bytes[16], past
    // the end of the GUID.
    if (digits > 32)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    fill_from_digits(s, "{}-", guid);
    return qx_success();
}

char* write_simple(const QXGUID* guid, char* buffer)
{
    char* out = buffer;
    for (std::uint8_t b : guid->bytes)
        out = put_byte(out, b, kUpper);
    *out = '\0';
    return buffer;
}

// Writes the bytes in groups, a dash between groups, inside braces.
char* write_bracketed(const QXGUID* guid, char* buffer, std::initializer_list<int> groups, const char* digits)
{
    char* out = buffer;
    *out++ = '{';
    std::size_t i = 0;
    bool first = true;
    // The group sizes count bytes, not digits, and must add up to no more than 16 because i is not
    // checked against the array.
    for (int n : groups) {
        if (!first)
            *out++ = '-';
        first = false;
        for (int k = 0; k < n; ++k)
            out = put_byte(out, guid->bytes[i++], digits);
    }
    *out++ = '}';
    *out = '\0';
    return buffer;
}

} // namespace

// The buffer needs 33 characters: two for each of the 16 bytes and the terminator.
qx_char* qx_guid_to_string_simple(const QXGUID* guid, qx_char* buffer)
{
    return write_simple(guid, buffer);
}
char* qx_guid_to_string_simple_ascii(const QXGUID* guid, char* buffer)
{
    return write_simple(guid, buffer);
}
qx_char* qx_guid_to_string(const QXGUID* guid, qx_char* buffer)
{
    return write_simple(guid, buffer);
}

// Four groups of 4 bytes in upper case: 32 digits, 3 dashes and 2 braces make 37 characters plus
// the terminator.
qx_char* qx_guid_to_string_windows(const QXGUID* guid, qx_char* buffer)
{
    return write_bracketed(guid, buffer, {4, 4, 4, 4}, kUpper);
}

// The groups hold 8, 4, 4, 4 and 12 digits in lower case, 38 characters plus the terminator. The
// bytes are not swapped for the first three groups.
qx_char* qx_guid_to_string_windows_native(const QXGUID* guid, qx_char* buffer)
{
    return write_bracketed(guid, buffer, {4, 2, 2, 2, 6}, kLower);
}

// Finds the last byte that is not zero and writes everything up to it; zero bytes in the middle
// are kept. A null GUID has no such byte and is refused.
qx_result qx_guid_to_string_shortest(const QXGUID* guid, qx_char* buffer, std::size_t buffer_size)
{
    int last = 15;
    while (last >= 0 && guid->bytes[last] == 0)
        --last;
    if (last < 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // At least 4 bytes are written. If only byte 0 is set, to 0x12, the text is 12000000 and needs
    // 9 characters; if the last set byte is 5, there are 12 digits and 13 characters.
    const std::size_t count = static_cast<std::size_t>(last < 3 ? 3 : last) + 1;
    if (buffer_size < count * 2 + 1)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    char* out = buffer;
    for (std::size_t i = 0; i < count; ++i)
        out = put_byte(out, guid->bytes[i], kUpper);
    *out = '\0';
    return qx_success();
}

qx_result qx_guid_from_string_simple(const qx_char* text, QXGUID* guid)
{
    return parse_simple(text, guid);
}
qx_result qx_guid_from_string_simple_ascii(const char* text, QXGUID* guid)
{
    return parse_simple(text, guid);
}
qx_result qx_guid_from_string(const qx_char* text, QXGUID* guid)
{
    return parse_simple(text, guid);
}

qx_result qx_guid_from_string_windows(const qx_char* text, QXGUID* guid)
{
    return parse_bracketed(text, QX_GUID_WINDOWS_SIZE - 1, guid);
}

qx_result qx_guid_from_string_windows_native(const qx_char* text, QXGUID* guid)
{
    return parse_bracketed(text, QX_GUID_WINDOWS_NATIVE_SIZE - 1, guid);
}

// Reverses the shortest form: the digits fill the leading bytes and the rest become zero, so
// 12000000 gives 0x12 followed by 15 zero bytes.
qx_result qx_guid_from_string_shortest(const qx_char* text, QXGUID* guid)
{
    if (text == nullptr || guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view s(text);
    // Whole bytes only, from 1 to 16 of them. The upper bound also keeps fill_from_digits inside
    // the GUID.
    if (s.size() % 2 != 0 || s.size() < 2 || s.size() > 32) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "GUID check 1 failed. s=%zu (%_s)", s.size(), text);
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    for (char c : s) {
        // Lower case is refused here, unlike in the other parsers, which matches the upper-case
        // digits the shortest writer produces.
        if (hex_value(c, true) < 0) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "GUID check 2 failed.");
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
    }
    fill_from_digits(s, {}, guid);
    return qx_success();
}
