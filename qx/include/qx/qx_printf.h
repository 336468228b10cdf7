// qx_printf: the runtime's own formatting engine.
//
// A subset of the C conversions plus the runtime's own, introduced by '_':
//   %d %i %u %o %x %X %c %s %p %%          (sizes: h, l, ll, z; flags ' - + # blank 0)
//   %_s  qx_char string            %_g  16-byte GUID, 32 upper-case hex digits
//   %_k  IPv4 in host order        %_r  address of a qx_result, "0x%08X"
//   %_z  address of a qx_result, its description
//   %_b  unsigned int, decimal     %_h %_H  unsigned int, at least 2 hex digits
//   %_u  (h|l|ll|z) unsigned       %_x %_X  (h|l|ll|z) zero-padded hex (4/8/16)
//   %_p %_P  pointer, "0x" + 16 upper-case hex digits
// `l` of the C conversions reads 64 bits; `l` of %_u/%_x/%_X reads 32 bits.
// No precision, no '*' width, no floating point: those are format errors.
//
// Never writes past the buffer. Answers: plain success; failure 33 when the
// buffer is too small (the text written so far stays, unterminated, and the
// required size is not stored); failure 121 for a format error; failure 12
// for a null %_z argument. A null buffer only measures.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

// Formats into `buffer` (or only measures when it is null). `*required`
// (when `required` is non-null) receives the whole text's length plus 1
// once the end of the format is reached.
qx_result qx_printf_format(qx_char* buffer, std::size_t buffer_size, const qx_char* format, va_list args,
                           std::size_t* required);

// The same with variadic arguments.
qx_result qx_printf_format2(qx_char* buffer, std::size_t buffer_size, std::size_t* required,
                            const qx_char* format, ...);

// Measures only: `*required` is the size the text needs, terminator included.
qx_result qx_printf_get_required_buffer_size(const qx_char* format, va_list args, std::size_t* required);

// Formats into the buffer; on failure with a non-zero size the buffer is
// emptied (first byte NUL) and the failure returned.
qx_result qx_string_format_va(qx_char* buffer, std::size_t buffer_size, const qx_char* format, va_list args);
qx_result qx_string_format(qx_char* buffer, std::size_t buffer_size, const qx_char* format, ...);
