// Runtime text: qx_char strings (NUL-terminated, UTF-8), UTF-16 strings,
// bounded copies, comparison with three-way answers, text/number
// conversion and UTF-8 <-> UTF-16 conversion.
//
// Lengths count bytes before the NUL; sizes include the NUL. Comparisons
// answer success QX_CODE_GREATER (greater), 152 (less), 153 (equal). Invalid
// arguments fail with QX_CODE_INVALID_ARGUMENT unless a function says otherwise. Strings
// that a function allocates are freed with qx_memory_deallocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qx/qx_le.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

// UTF-8 sequence length by lead byte >> 2 (0 marks a continuation byte in
// lead position), and the lead-byte value mask by sequence length.
extern const std::uint8_t g_UTF8SeqLen[64];
extern const std::uint8_t byte_masks[7];

// Bytes a number text needs: 20 digits and the NUL.
inline constexpr std::size_t QX_UI64_TEXT_SIZE = 21;

// --- lengths and sizes ------------------------------------------------------
std::size_t qx_string_length(const qx_char* s);
std::size_t qx_strlen(const qx_char* s);
std::size_t qx_string_size_clean(const qx_char* s);
std::size_t qx_string_size(const qx_char* s);
std::size_t qx_string_length_generic(const qx_char* s);
std::size_t qx_string_size_clean_generic(const qx_char* s);
std::size_t qx_string_size_generic(const qx_char* s);
// Characters of a UTF-8 string; invalid lead bytes are logged and not counted.
std::size_t qx_string_char_count_utf8(const qx_char* s);
// Bytes of a UTF-8 string walked by sequences (without / with the NUL).
std::size_t qx_string_bytesize_clean_utf8(const qx_char* s);
std::size_t qx_string_bytesize_utf8(const qx_char* s);
// UTF-16 units before the terminator.
std::size_t qx_GenericLib_utf16z_strlen(const qx_utf16* s);
std::size_t qx_string_char_count_utf16(const qx_utf16* s);
std::size_t qx_string_bytesize_clean_utf16(const qx_utf16* s); // 2 * units
std::size_t qx_string_bytesize_utf16(const qx_utf16* s);       // 2 * units + 2

// --- copy and append --------------------------------------------------------
// Bounded: success when the NUL fitted; QX_CODE_BUFFER_TOO_SMALL when `size` ran out first
// (the destination is then unterminated); QX_CODE_INVALID_ARGUMENT for size 0 or null.
qx_result qx_string_copy(qx_char* destination, std::size_t size, const qx_char* source);
qx_result qx_string_copy_generic(qx_char* destination, std::size_t size, const qx_char* source);
// Appends at the destination's length; `size` is the whole destination's.
qx_result qx_string_concatenate(qx_char* destination, std::size_t size, const qx_char* source);
qx_result qx_string_concatenate_generic(qx_char* destination, std::size_t size, const qx_char* source);
// Unbounded; the caller guarantees room. Null arguments are logged.
qx_result qx_string_copy_unsafe(qx_char* destination, const qx_char* source);
qx_result qx_string_concatenate_unsafe(qx_char* destination, const qx_char* source);
qx_result qx_string_copy_unsafe_generic(qx_char* destination, const qx_char* source);
qx_result qx_string_concatenate_unsafe_generic(qx_char* destination, const qx_char* source);
// Copies at most size - 1 bytes and always terminates (size > 0). Returns 1
// when it cut the text, else 0.
int qx_string_copy_truncate(qx_char* destination, std::size_t size, const qx_char* source);

// --- allocating ---------------------------------------------------------------
qx_result qx_string_duplicate(qx_char** out, const qx_char* source);
// The first n bytes of `source` (which need not be terminated within n).
qx_result qx_string_duplicate2(qx_char** out, const qx_char* source, std::size_t n);
qx_result qx_string_concatenate_duplicate_two(const qx_char* s1, const qx_char* s2, qx_char** out);
qx_result qx_string_concatenate_duplicate_three(const qx_char* s1, const qx_char* s2, const qx_char* s3,
                                                qx_char** out);
qx_result qx_string_concatenate_duplicate_five(const qx_char* s1, const qx_char* s2, const qx_char* s3,
                                               const qx_char* s4, const qx_char* s5, qx_char** out);

// --- comparison and search ----------------------------------------------------
// Unsigned byte order; _i ignores ASCII case; part compares at most n bytes
// (n = 0 fails with QX_CODE_INVALID_ARGUMENT).
qx_result qx_string_compare(const qx_char* a, const qx_char* b);
qx_result qx_string_compare_i(const qx_char* a, const qx_char* b);
qx_result qx_string_part_compare(const qx_char* a, const qx_char* b, std::size_t n);
qx_bool qx_string_equal(const qx_char* a, const qx_char* b);
qx_bool qx_string_equal_i(const qx_char* a, const qx_char* b);
qx_bool qx_string_part_equal(const qx_char* a, const qx_char* b, std::size_t n);
// 1 when `string` starts with `prefix`; an empty prefix answers 0.
qx_bool qx_string_is_prefix(const qx_char* string, const qx_char* prefix);
qx_char* qx_string_find_char(const qx_char* string, int character);
qx_char* qx_string_find_substring(const qx_char* string, const qx_char* pattern);
// Lowers ASCII letters in place; returns the string (null stays null).
qx_char* qx_string_to_lower(qx_char* string);

// ASCII letter case folding for text that is not NUL-terminated (names with
// a length): other bytes, UTF-8 included, stay as they are.
constexpr char qx_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Compared from the end: names of one size that sort next to each other
// (a listing's) mostly share their start, so the last bytes tell them apart.
constexpr bool qx_ascii_equal_i(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = a.size(); i-- > 0;)
        if (qx_ascii_lower(a[i]) != qx_ascii_lower(b[i]))
            return false;
    return true;
}

// Bytes looked at eight at a time, where a listing asks something of every
// name. qx_any_word hands `found` little-endian words that together hold
// every byte of `bytes` and nothing else: the last word overlaps the one
// before, 4 to 7 bytes are two overlapping halves, fewer are repeated.
template <class Found> bool qx_any_word(std::string_view bytes, Found found)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n >= 8) {
        for (std::size_t at = 0; at + 8 < n; at += 8)
            if (found(qx_get_le64(p + at)))
                return true;
        return found(qx_get_le64(p + n - 8));
    }
    if (n >= 4)
        return found(qx_get_le32(p) | std::uint64_t{qx_get_le32(p + n - 4)} << 32);
    if (n == 0)
        return false;
    const std::uint64_t three =
        p[0] | std::uint64_t{p[n / 2]} << 8 | std::uint64_t{p[n - 1]} << 16 | std::uint64_t{p[n - 1]} << 24;
    return found(three | three << 32);
}
// The first eight bytes of `bytes` as a little-endian word, zeros past a
// shorter one's end.
inline std::uint64_t qx_first_word(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n >= 8)
        return qx_get_le64(p);
    if (n >= 4)
        return qx_get_le32(p) | std::uint64_t{qx_get_le32(p + n - 4)} << (8 * (n - 4));
    if (n == 0)
        return 0;
    return p[0] | std::uint64_t{p[n / 2]} << (8 * (n / 2)) | std::uint64_t{p[n - 1]} << (8 * (n - 1));
}
// qx_ascii_lower on each of the word's eight bytes.
constexpr std::uint64_t qx_ascii_lower_word(std::uint64_t word)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = kOnes << 7;
    const std::uint64_t low7 = word & ~kHigh;
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');     // high bit: byte >= 'A'
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1); // high bit: byte > 'Z'
    const std::uint64_t upper = from_a & ~past_z & ~word & kHigh;
    return word | (upper >> 2); // 0x80 >> 2 is the case bit
}
// Whether one of the word's eight bytes is `byte`.
constexpr bool qx_word_has_byte(std::uint64_t word, unsigned char byte)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    const std::uint64_t v = word ^ (kOnes * byte);
    return ((v - kOnes) & ~v & (kOnes << 7)) != 0;
}

// Portable twins. The generic compares read bytes as signed 8-bit values,
// so bytes 0x80-0xFF sort before ASCII; compare_generic_i does not fold case.
qx_result qx_string_compare_generic(const qx_char* a, const qx_char* b);
qx_result qx_string_compare_generic_i(const qx_char* a, const qx_char* b);
qx_result qx_string_part_compare_generic(const qx_char* a, const qx_char* b, std::size_t n);
qx_char* qx_string_find_char_generic(const qx_char* string, int character);
qx_char* qx_string_find_last_char_generic(const qx_char* string, int character);
qx_char* qx_string_find_substring_generic(const qx_char* string, const qx_char* pattern);

// --- ASCII bridge ---------------------------------------------------------------
qx_result qx_qxchar_to_ascii(const qx_char* source, char* destination, std::size_t size);
void qx_ascii_to_qxchar(const char* source, qx_char* destination);
qx_result qx_ascii_to_qxchar_strdup(const char* source, qx_char** out);
qx_result qx_qxchar_to_ascii_strdup(const qx_char* source, char** out);

// --- text to number -----------------------------------------------------------
// A null text gives QX_CODE_UNEXPECTED; a refused text gives QX_CODE_GENERIC (failure) after a
// logged message. The out value is left alone on failure. Base 0 means
// decimal, 0x hexadecimal or leading-0 octal.
qx_result qx_string_to_ui16_a(const qx_char* text, std::uint16_t* value);
qx_result qx_string_to_si32_a(const qx_char* text, std::int32_t* value);
qx_result qx_string_to_ui32_a(const qx_char* text, std::uint32_t* value); // decimal only
qx_result qx_string_hexstr_to_ui32_a(const qx_char* text, std::uint32_t* value);
qx_result qx_string_to_si64_a(const qx_char* text, std::int64_t* value);
qx_result qx_string_to_ui64_a(const qx_char* text, std::uint64_t* value);
// Portable, decimal only: QX_CODE_INVALID_ARGUMENT for bad input, QX_CODE_OVERFLOW on overflow.
qx_result qx_string_to_ui64_a_generic(const qx_char* text, std::uint64_t* value);
qx_result qx_string_to_si64_a_generic(const qx_char* text, std::int64_t* value);
qx_result qx_strtoui64_generic(const qx_char* text, std::uint64_t* value);

// --- number to text -----------------------------------------------------------
// Decimal digits and NUL into a buffer of at least QX_UI64_TEXT_SIZE bytes.
qx_result qx_string_from_ui64_a(std::uint64_t value, qx_char* buffer);
qx_result qx_string_from_ui64_a_generic(std::uint64_t value, qx_char* buffer);
// Not available: always QX_CODE_NOT_IMPLEMENTED.
qx_result qx_string_from_si64_a(std::int64_t value, qx_char* buffer);

// --- UTF-8 <-> UTF-16 ------------------------------------------------------------
// Invalid UTF-8 bytes are logged and skipped; a sequence cut short by the
// end of the input is dropped and never read past. QX_CODE_BUFFER_TOO_SMALL when the
// destination runs out.
qx_result qx_utfconv_utf8_to_utf16(const qx_char* source, std::size_t source_bytes, qx_utf16* destination,
                                   std::size_t destination_units);
// Converts the terminator too.
qx_result qx_utfconv_utf8z_to_utf16(const qx_char* source, qx_utf16* destination,
                                    std::size_t destination_units);
// UTF-16 units the conversion needs (the z form counts the terminator).
qx_result qx_utfconv_utf8_get_wchar_count(const qx_char* source, std::size_t source_bytes,
                                          std::size_t* count);
qx_result qx_utfconv_utf8z_get_wchar_count(const qx_char* source, std::size_t* count);
// Size of a terminated UTF-8 string, NUL included.
qx_result qx_utfconv_utf8z_get_byte_size(const qx_char* source, std::size_t* size);
// A lone surrogate fails with QX_CODE_INVALID_ARGUMENT.
qx_result qx_utfconv_utf16_to_utf8(const qx_utf16* source, std::size_t source_units, qx_char* destination,
                                   std::size_t destination_size, std::size_t* bytes_written);
// Converts the units before the terminator, and the terminator itself when
// `with_terminator` is non-zero.
qx_result qx_utfconv_utf16z_to_utf8(const qx_utf16* source, int with_terminator, qx_char* destination,
                                    std::size_t destination_size, std::size_t* bytes_written);
qx_result qx_utfconv_utf16_get_required_utf8_size(const qx_utf16* source, std::size_t source_units,
                                                  std::size_t* size);
qx_result qx_utfconv_utf16z_get_required_utf8_size(const qx_utf16* source, std::size_t* size);
