// Lengths and sizes of qx_char and UTF-16 strings. A null string has
// length 0 (and size 1), so measuring never faults.
#include <cstdint>
#include <cstring>
#include <limits>

#include "qx/internal/string_utf8_decode.h"
#include "qx/qx_log.h"
#include "qx/qx_string.h"

using talvek::qx::strings::decode_utf8;

namespace {
// Handed to the decoder as its limit because these strings carry no length; the loops end at the
// NUL.
constexpr std::size_t k_unbounded = std::numeric_limits<std::size_t>::max();
}

std::size_t qx_string_length(const qx_char* s)
{
    return s != nullptr ? std::strlen(s) : 0;
}

std::size_t qx_strlen(const qx_char* s)
{
    return qx_string_length(s);
}

std::size_t qx_string_size_clean(const qx_char* s)
{
    // The clean sizes leave out the terminator; the plain sizes below add it.
    return qx_string_length(s);
}

std::size_t qx_string_size(const qx_char* s)
{
    // Gives the bytes a copy needs: 4 for "abc", and 1 for null.
    return qx_string_length(s) + 1;
}

std::size_t qx_string_length_generic(const qx_char* s)
{
    std::size_t n = 0;
    if (s != nullptr)
        while (s[n] != '\0')
            ++n;
    return n;
}

std::size_t qx_string_size_clean_generic(const qx_char* s)
{
    return qx_string_length_generic(s);
}

std::size_t qx_string_size_generic(const qx_char* s)
{
    return qx_string_length_generic(s) + 1;
}

// Counts decoded sequences, not bytes: 'a' followed by 0xC3 0xA9 has three bytes but counts as 2.
std::size_t qx_string_char_count_utf8(const qx_char* s)
{
    std::size_t count = 0;
    if (s == nullptr)
        return 0;
    while (*s != '\0') {
        const auto step = decode_utf8(s, k_unbounded);
        if (!step.valid) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Invalid byte value 0x%02X in UTF-8 sequence, ignoring it!",
                   static_cast<unsigned>(static_cast<std::uint8_t>(*s)));
            // Moving on by a single byte lets decoding resume at the next possible start; the
            // skipped byte is not counted.
            ++s;
            continue;
        }
        ++count;
        s += step.length;
    }
    return count;
}

std::size_t qx_string_bytesize_clean_utf8(const qx_char* s)
{
    std::size_t bytes = 0;
    if (s == nullptr)
        return 0;
    while (s[bytes] != '\0') {
        const auto step = decode_utf8(s + bytes, k_unbounded);
        if (!step.valid) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Invalid byte value 0x%02X in UTF-8 sequence, ignoring it!",
                   static_cast<unsigned>(static_cast<std::uint8_t>(s[bytes])));
            // Here an invalid byte does add to the result, unlike in the character count, because
            // bytes is both the position and the total. 'a', 0xFF, 'b' gives 3 bytes but 2
            // characters.
            ++bytes;
            continue;
        }
        bytes += step.length;
    }
    return bytes;
}

std::size_t qx_string_bytesize_utf8(const qx_char* s)
{
    return qx_string_bytesize_clean_utf8(s) + 1;
}

std::size_t qx_GenericLib_utf16z_strlen(const qx_utf16* s)
{
    std::size_t n = 0;
    // Ends at a zero 16-bit unit; a single zero byte inside a unit does not stop it.
    if (s != nullptr)
        while (s[n] != 0)
            ++n;
    return n;
}

std::size_t qx_string_char_count_utf16(const qx_utf16* s)
{
    // Counts 16-bit units, so a character stored as a surrogate pair counts as 2.
    return qx_GenericLib_utf16z_strlen(s);
}

std::size_t qx_string_bytesize_clean_utf16(const qx_utf16* s)
{
    return 2 * qx_GenericLib_utf16z_strlen(s);
}

std::size_t qx_string_bytesize_utf16(const qx_utf16* s)
{
    // The terminator is a full unit of two bytes: "ab" takes 6 and null takes 2.
    return 2 * qx_GenericLib_utf16z_strlen(s) + 2;
}
