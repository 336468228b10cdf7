// The name hash of the object-id map: CRC-32 in MSB-first form (polynomial
// 0x04C11DB7, initial value 0, no final XOR), table-driven.
#include <array>

#include "cp/object_id_map.h"

namespace {

constexpr std::array<std::uint32_t, 256> make_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

// Built at compile time, so no map ever sees it half-written.
constexpr std::array<std::uint32_t, 256> kCrcTable = make_table();

} // namespace

std::uint32_t qx_object_id_map_name_hash(const qx_char* name, std::size_t length, bool fold_case)
{
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        if (fold_case && byte >= 'A' && byte <= 'Z')
            byte = static_cast<unsigned char>(byte - 'A' + 'a');
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFFu];
    }
    return crc == 0 ? 1 : crc;
}
