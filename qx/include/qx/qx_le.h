// Little-endian loads and stores of unsigned integers at any address, for
// byte layouts that are written and read explicitly (wire records, stored
// blocks): no alignment is assumed and the host's byte order never shows.
#pragma once

#include <cstdint>

inline void qx_put_le16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void qx_put_le32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void qx_put_le64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t qx_get_le16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t qx_get_le32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline std::uint64_t qx_get_le64(const std::uint8_t* at)
{
    return static_cast<std::uint64_t>(qx_get_le32(at)) |
           (static_cast<std::uint64_t>(qx_get_le32(at + 4)) << 32);
}
