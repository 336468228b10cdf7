// Basic types of the runtime library.
#pragma once

#include <cstddef>
#include <cstdint>

// One 8-bit unit of runtime text. Strings are NUL-terminated and hold UTF-8
// in user-mode programs. It is `char` so that literals need no casts; code
// that compares or decodes bytes reads them as unsigned.
typedef char qx_char;

// One UTF-16 code unit in the machine's byte order.
typedef std::uint16_t qx_utf16;

typedef std::uint8_t qx_ui8;
typedef std::uint16_t qx_ui16;
typedef std::uint32_t qx_ui32;
typedef std::uint64_t qx_ui64;
typedef std::int8_t qx_si8;
typedef std::int16_t qx_si16;
typedef std::int32_t qx_si32;
typedef std::int64_t qx_si64;

// Yes/no answers of the C-style interfaces: 1 or 0.
typedef int qx_bool;
