// The name hash of the object-id map: CRC-32 in MSB-first form (polynomial
// 0x04C11DB7, initial value 0, no final XOR), table-driven, eight bytes a
// step: a listing hashes every name it hands out, and a byte a step makes
// each name a chain of dependent table loads.
#include <array>

#include "cp/object_id_map.h"
#include "qx/qx_le.h"
#include "qx/qx_string.h"

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte table; tables[k][i] is byte i followed by k zero bytes.
constexpr Tables make_tables()
{
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        t[0][i] = crc;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (std::uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

// Built at compile time, so no map ever sees it half-written.
constexpr Tables kCrc = make_tables();

std::uint32_t byte_step(std::uint32_t crc, unsigned char byte, bool fold_case)
{
    if (fold_case && byte >= 'A' && byte <= 'Z')
        byte = static_cast<unsigned char>(byte - 'A' + 'a');
    return (crc << 8) ^ kCrc[0][((crc >> 24) ^ byte) & 0xFFu];
}

// Four name bytes (`word`, the first one lowest) taken into `crc`, followed
// by `zeros` zero bytes. MSB-first, so the first byte meets the crc's top one.
std::uint32_t four_bytes(std::uint32_t crc, std::uint32_t word, std::size_t zeros)
{
    const std::uint32_t x = crc ^ __builtin_bswap32(word);
    return kCrc[zeros + 3][x >> 24] ^ kCrc[zeros + 2][(x >> 16) & 0xFFu] ^ kCrc[zeros + 1][(x >> 8) & 0xFFu] ^
           kCrc[zeros][x & 0xFFu];
}

} // namespace

std::uint32_t qx_object_id_map_name_hash(const qx_char* name, std::size_t length, bool fold_case)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name);
    std::uint32_t crc = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = qx_get_le64(bytes + i);
        if (fold_case)
            word = qx_ascii_lower_word(word);
        crc = four_bytes(crc, static_cast<std::uint32_t>(word), 4) ^
              four_bytes(0, static_cast<std::uint32_t>(word >> 32), 0);
    }
    if (i + 4 <= length) { // most names are short: four more at once
        std::uint32_t word = qx_get_le32(bytes + i);
        if (fold_case)
            word = static_cast<std::uint32_t>(qx_ascii_lower_word(word));
        crc = four_bytes(crc, word, 0);
        i += 4;
    }
    for (; i < length; ++i)
        crc = byte_step(crc, bytes[i], fold_case);
    return crc == 0 ? 1 : crc;
}
