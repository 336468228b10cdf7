// qx_result: the 32-bit result of every operation.
//   bit 31      failure flag (a failure reads negative as a signed value)
//   bits 24-30  code space (1 BSD errno -- the host's errno on Linux --,
//               2 internal, 3 Linux, 4 Win32, 6 Windows, 12 Mach, 14 Forth)
//   bits 16-23  the result source of the deliverable that made it
//   bits 0-15   the code within its space
#pragma once

#include <cstdint>

typedef std::uint32_t qx_result;

// Each deliverable defines its source number, already shifted into bits 16-23.
extern "C" const std::uint32_t qx_result_source;

enum qx_result_space : std::uint32_t {
    QX_SPACE_ERRNO = 1,
    QX_SPACE_INTERNAL = 2,
    QX_SPACE_LINUX = 3,
    QX_SPACE_WIN32 = 4,
    QX_SPACE_WINDOWS = 6,
    QX_SPACE_MACH = 12,
    QX_SPACE_FORTH = 14,
};

inline constexpr qx_result QX_RESULT_INVALID = 0xFFFFFFFFu;
inline constexpr qx_result QX_FAILURE_BIT = 0x80000000u;

constexpr qx_result qx_make_result(bool failure, std::uint32_t space, std::uint32_t source, std::uint32_t code)
{
    return (failure ? QX_FAILURE_BIT : 0u) | ((space & 0x7Fu) << 24) | (source & 0x00FF0000u) | (code & 0xFFFFu);
}

constexpr bool qx_failed(qx_result r) { return (r & QX_FAILURE_BIT) != 0; }
constexpr bool qx_succeeded(qx_result r) { return (r & QX_FAILURE_BIT) == 0; }
constexpr std::uint32_t qx_result_code(qx_result r) { return r & 0xFFFFu; }
constexpr std::uint32_t qx_result_space_of(qx_result r) { return (r >> 24) & 0x7Fu; }
constexpr std::uint32_t qx_result_source_of(qx_result r) { return (r >> 16) & 0xFFu; }

// A result of this deliverable in the internal space.
inline qx_result qx_error(std::uint32_t code) { return qx_make_result(true, QX_SPACE_INTERNAL, qx_result_source, code); }
inline qx_result qx_success(std::uint32_t code = 0) { return qx_make_result(false, QX_SPACE_INTERNAL, qx_result_source, code); }

// True when `r` is the internal answer `code` (success or failure alike);
// callers compare space and code, never the source.
constexpr bool qx_is_code(qx_result r, std::uint32_t code)
{
    return qx_result_space_of(r) == QX_SPACE_INTERNAL && qx_result_code(r) == code;
}
