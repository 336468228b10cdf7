// The UTF-8 tables and the one-sequence decoder.
#include "qx/internal/string_utf8_decode.h"

#include "qx/qx_string.h"

// Sequence length by lead byte >> 2.
const std::uint8_t g_UTF8SeqLen[64] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x00-0x3F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x40-0x7F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x80-0xBF continuation
    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 6, // 0xC0-0xFF
};

// Value bits of the lead byte by sequence length.
const std::uint8_t byte_masks[7] = {0x00, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

namespace talvek::qx::strings {

Utf8Step decode_utf8(const qx_char* p, std::size_t available)
{
    constexpr Utf8Step refused{false, 0, 0};
    const auto lead = static_cast<std::uint8_t>(p[0]);
    const std::uint8_t length = g_UTF8SeqLen[lead >> 2];
    if (length == 1)
        return {true, 1, lead};
    if (length == 0 || length > 4 || available < length)
        return refused;

    std::uint32_t value = lead & byte_masks[length];
    for (std::size_t k = 1; k < length; ++k) {
        // A NUL fails this test, so a terminated string is never read past.
        const auto b = static_cast<std::uint8_t>(p[k]);
        if ((b & 0xC0u) != 0x80u)
            return refused;
        value = (value << 6) | (b & 0x3Fu);
    }

    static constexpr std::uint32_t k_min_value[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < k_min_value[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return refused;
    return {true, length, value};
}

} // namespace talvek::qx::strings
