// GUIDs: 16 bytes, always handled in storage order (no byte swapping in any
// text form). All 0x00 is the null GUID, all 0xFF the anonymous GUID.
//
// Text forms:
//   simple          32 upper-case hex digits, byte 0 first   (buffer of 33)
//   windows         "{XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX}"  (buffer of 38)
//   windows native  "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (buffer of 39)
//   shortest        the simple form cut after the last non-zero byte, never
//                   shorter than 4 bytes (8 to 32 digits)
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

struct QXGUID {
    std::uint8_t bytes[16];
};
static_assert(sizeof(QXGUID) == 16, "a GUID is 16 bytes");

inline constexpr std::size_t QX_GUID_SIMPLE_SIZE = 33;         // 32 digits and the terminator
inline constexpr std::size_t QX_GUID_WINDOWS_SIZE = 38;        // 37 characters and the terminator
inline constexpr std::size_t QX_GUID_WINDOWS_NATIVE_SIZE = 39; // 38 characters and the terminator

// 1 when all bytes are 0x00 (null) or 0xFF (anonymous), else 0.
qx_bool qx_guid_is_null(const QXGUID* guid);
qx_bool qx_guid_is_anonymous(const QXGUID* guid);
void qx_guid_set_null(QXGUID* guid);
void qx_guid_set_anonymous(QXGUID* guid);
void qx_guid_copy(QXGUID* destination, const QXGUID* source);
// 1 when the 16 bytes are equal, else 0.
qx_bool qx_guid_equal(const QXGUID* a, const QXGUID* b);

// A new UUID from the system generator; a null argument is ignored. Always success.
qx_result qx_guid_generate(QXGUID* guid);

// Writers: fill the buffer (sizes above) and return it.
qx_char* qx_guid_to_string_simple(const QXGUID* guid, qx_char* buffer);
char* qx_guid_to_string_simple_ascii(const QXGUID* guid, char* buffer);
qx_char* qx_guid_to_string(const QXGUID* guid, qx_char* buffer); // the simple form
qx_char* qx_guid_to_string_windows(const QXGUID* guid, qx_char* buffer);
qx_char* qx_guid_to_string_windows_native(const QXGUID* guid, qx_char* buffer);
// Shortest form: failure QX_CODE_INVALID_ARGUMENT for the null GUID, failure QX_CODE_BUFFER_TOO_SMALL when
// the buffer cannot hold the digits and the terminator.
qx_result qx_guid_to_string_shortest(const QXGUID* guid, qx_char* buffer, std::size_t buffer_size);

// Parsers. Simple: exactly 32 characters (else failure 0), hex digits of
// either case (else QX_CODE_INVALID_ARGUMENT). Bracketed: exactly 37 (windows) or 38 (native)
// characters (else 0) of hex digits, '{', '}' and '-' (else QX_CODE_INVALID_ARGUMENT); at most 32
// digits, fewer leave the remaining bytes zero. Shortest: an even count of 2
// to 32 digits or upper-case A-F (else QX_CODE_INVALID_ARGUMENT); the rest of the GUID is zero.
// On a length or character failure the GUID is left untouched.
qx_result qx_guid_from_string_simple(const qx_char* text, QXGUID* guid);
qx_result qx_guid_from_string_simple_ascii(const char* text, QXGUID* guid);
qx_result qx_guid_from_string(const qx_char* text, QXGUID* guid); // the simple parser
qx_result qx_guid_from_string_windows(const qx_char* text, QXGUID* guid);
qx_result qx_guid_from_string_windows_native(const qx_char* text, QXGUID* guid);
qx_result qx_guid_from_string_shortest(const qx_char* text, QXGUID* guid);
