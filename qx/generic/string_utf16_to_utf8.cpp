// UTF-16 to UTF-8 conversion and the size it needs.
#include <cstdint>

#include "qx/qx_string.h"

namespace {

bool is_high(std::uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(std::uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

// Converts unit by unit and adds no terminator of its own; a zero unit inside source_units becomes
// an ordinary zero byte. On failure, what was converted before stays in destination and
// bytes_written is left untouched.
qx_result qx_utfconv_utf16_to_utf8(const qx_utf16* source, std::size_t source_units, qx_char* destination,
                                   std::size_t destination_size, std::size_t* bytes_written)
{
    if (source == nullptr || destination == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t out = 0;
    for (std::size_t in = 0; in < source_units; ++in) {
        std::uint32_t cp = source[in];
        // The bound is tested before source[in + 1] is read, so a high surrogate in the last unit
        // falls through to the refusal below.
        if (is_high(cp) && in + 1 < source_units && is_low(source[in + 1])) {
            // Each half carries 10 bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (source[in + 1] - 0xDC00u);
            ++in;
        } else if (is_high(cp) || is_low(cp)) {
            return qx_error(QX_CODE_INVALID_ARGUMENT); // a lone surrogate
        }

        // The bytes are built here first, so that the room check sees the whole character and a
        // cut one is not written.
        std::uint8_t bytes[4];
        std::size_t n = 0;
        if (cp < 0x80) {
            bytes[n++] = static_cast<std::uint8_t>(cp);
        } else if (cp < 0x800) {
            bytes[n++] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC comes out as E2 82 AC: the top 4 bits, then twice 6 bits.
            bytes[n++] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        } else {
            bytes[n++] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        }
        // out does not exceed destination_size, so the subtraction cannot wrap.
        if (destination_size - out < n)
            return qx_error(QX_CODE_BUFFER_TOO_SMALL);
        for (std::size_t k = 0; k < n; ++k)
            destination[out++] = static_cast<qx_char>(bytes[k]);
    }
    if (bytes_written != nullptr)
        *bytes_written = out;
    return qx_success();
}

qx_result qx_utfconv_utf16z_to_utf8(const qx_utf16* source, int with_terminator, qx_char* destination,
                                    std::size_t destination_size, std::size_t* bytes_written)
{
    if (source == nullptr || destination == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // With a terminator, the closing zero unit is converted like the rest and counted in
    // bytes_written.
    const std::size_t units = qx_GenericLib_utf16z_strlen(source) + (with_terminator != 0 ? 1 : 0);
    return qx_utfconv_utf16_to_utf8(source, units, destination, destination_size, bytes_written);
}

// A lone surrogate does not fail here: it reaches the last branch and counts 3 bytes. Success
// therefore doesn't promise that the conversion will accept the same text.
qx_result qx_utfconv_utf16_get_required_utf8_size(const qx_utf16* source, std::size_t source_units,
                                                  std::size_t* size)
{
    if (source == nullptr || size == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t bytes = 0;
    for (std::size_t in = 0; in < source_units; ++in) {
        const std::uint32_t u = source[in];
        if (u < 0x80) {
            bytes += 1;
        } else if (is_high(u) && in + 1 < source_units && is_low(source[in + 1])) {
            bytes += 4;
            ++in;
        } else if (u < 0x800) {
            bytes += 2;
        } else {
            bytes += 3;
        }
    }
    *size = bytes;
    return qx_success();
}

// The + 1 counts the terminator, so an empty string needs 1 byte.
qx_result qx_utfconv_utf16z_get_required_utf8_size(const qx_utf16* source, std::size_t* size)
{
    if (source == nullptr || size == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_utfconv_utf16_get_required_utf8_size(source, qx_GenericLib_utf16z_strlen(source) + 1, size);
}
