// UTF-8 to UTF-16 conversion and the counts it needs. Invalid bytes never
// stop a conversion: they are logged and skipped one at a time.
#include <cstdint>
#include <limits>

#include "qx/internal/string_utf8_decode.h"
#include "qx/qx_log.h"
#include "qx/qx_string.h"

using talvek::qx::strings::decode_utf8;

namespace {

// The cast keeps bytes from 0x80 up positive where char is signed; without it they would pass the
// value < 0x80 test as huge numbers or be logged with extra digits.
unsigned byte_at(const qx_char* p)
{
    return static_cast<std::uint8_t>(*p);
}

// UTF-16 units a decoded code point takes: none for U+FFFE and U+FFFF,
// which the conversion drops.
std::size_t units_for(std::uint32_t value)
{
    if (value <= 0xFFFD)
        return 1;
    return value <= 0xFFFF ? 0 : 2;
}

} // namespace

// Adds no terminator and doesn't report how many units it wrote; qx_utfconv_utf8_get_wchar_count
// gives that number for the same bytes. Success can still mean that bytes were skipped, and after
// a too small buffer the units already written remain.
qx_result qx_utfconv_utf8_to_utf16(const qx_char* source, std::size_t source_bytes, qx_utf16* destination,
                                   std::size_t destination_units)
{
    if (source == nullptr || destination == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t in = 0;
    std::size_t out = 0;
    while (in < source_bytes) {
        std::uint32_t value = byte_at(source + in);
        if (value < 0x80) { // the common case, kept cheap
            ++in;
        } else {
            const auto step = decode_utf8(source + in, source_bytes - in);
            if (!step.valid) {
                QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                       "Invalid byte value 0x%02X in UTF-8 sequence, ignoring it!", byte_at(source + in));
                // Moving one byte, not a whole sequence, finds the next good character again: in
                // E2 82 41 the first two bytes are logged and skipped, and 41 still becomes 'A'.
                ++in;
                continue;
            }
            in += step.length;
            value = step.value;
        }
        // Room is checked only for what is written, so the count below is
        // exactly the room needed; a pair is written whole or not at all.
        const std::size_t units = units_for(value);
        // in has already moved past the sequence, so continue cannot loop on it.
        if (units == 0) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Invalid sequence in UTF-8 sequence (BIG DISORDER), ignoring it!");
            continue;
        }
        if (destination_units - out < units)
            return qx_error(QX_CODE_BUFFER_TOO_SMALL);
        if (units == 1) {
            destination[out++] = static_cast<qx_utf16>(value);
        } else {
            // U+1F600 leaves v = 0xF600: 0x3D goes into the first unit, 0xD83D, and 0x200 into the
            // second, 0xDE00.
            const std::uint32_t v = value - 0x10000;
            destination[out++] = static_cast<qx_utf16>(0xD800 + (v >> 10));
            destination[out++] = static_cast<qx_utf16>(0xDC00 + (v & 0x3FF));
        }
    }
    return qx_success();
}

// The byte size includes the terminator, so it is converted too and destination needs a unit for
// it. Invalid bytes are logged twice, once while measuring and once while converting.
qx_result qx_utfconv_utf8z_to_utf16(const qx_char* source, qx_utf16* destination,
                                    std::size_t destination_units)
{
    if (source == nullptr || destination == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t size = 0;
    const qx_result r = qx_utfconv_utf8z_get_byte_size(source, &size);
    if (qx_failed(r))
        return r;
    return qx_utfconv_utf8_to_utf16(source, size, destination, destination_units);
}

// Steps over the input just as the conversion does, with the same decoder, the same one-byte skip
// and units_for. The two must change together, or the count no longer matches the room needed.
qx_result qx_utfconv_utf8_get_wchar_count(const qx_char* source, std::size_t source_bytes, std::size_t* count)
{
    if (source == nullptr || count == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t in = 0;
    std::size_t units = 0;
    while (in < source_bytes) {
        const auto step = decode_utf8(source + in, source_bytes - in);
        if (!step.valid) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid byte 0x%02X in UTF-8 sequence, skipping it!",
                   byte_at(source + in));
            ++in;
            continue;
        }
        in += step.length;
        units += units_for(step.value);
    }
    *count = units;
    return qx_success();
}

// The count includes the terminator, so an empty string gives 1.
qx_result qx_utfconv_utf8z_get_wchar_count(const qx_char* source, std::size_t* count)
{
    if (source == nullptr || count == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t size = 0;
    const qx_result r = qx_utfconv_utf8z_get_byte_size(source, &size);
    if (qx_failed(r))
        return r;
    return qx_utfconv_utf8_get_wchar_count(source, size, count);
}

// Gives the size with the terminator. Invalid bytes count as well, because the result is a
// position in the source and not a sum of valid sequences.
qx_result qx_utfconv_utf8z_get_byte_size(const qx_char* source, std::size_t* size)
{
    if (source == nullptr || size == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t in = 0;
    while (source[in] != '\0') {
        // The length is what is being measured, so no limit is given; the terminator ends a cut
        // sequence inside the decoder.
        const auto step = decode_utf8(source + in, std::numeric_limits<std::size_t>::max());
        if (!step.valid) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid first byte 0x%02X in UTF-8 sequence!",
                   byte_at(source + in));
            ++in;
            continue;
        }
        in += step.length;
    }
    *size = in + 1;
    return qx_success();
}
