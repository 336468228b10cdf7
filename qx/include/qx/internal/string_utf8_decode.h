// Decoding one UTF-8 sequence, shared by every function that walks UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_types.h"

namespace talvek::qx::strings {

struct Utf8Step {
    bool valid;          // false: the lead byte starts no usable sequence
    std::uint8_t length; // bytes taken by a valid sequence
    std::uint32_t value; // its code point
};

// Decodes the sequence at `p`, of which at most `available` bytes may be
// read; a NUL inside a sequence ends it too, so terminated strings can pass
// any `available`. A sequence is
// refused when its lead byte is a continuation byte or above 0xF7, when it
// is cut short by the end of the input, when a following byte is not a
// continuation byte, or when it is overlong, a surrogate or above U+10FFFF.
// Callers skip one byte after a refusal, so nothing is read past the end.
Utf8Step decode_utf8(const qx_char* p, std::size_t available);

} // namespace talvek::qx::strings
