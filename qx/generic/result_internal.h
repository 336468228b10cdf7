// Shared pieces of the result-description files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"

namespace talvek::qx::results {

// One entry of a sparse text table, sorted by code.
struct CodeText {
    std::uint16_t code;
    const char* text;
};

// The text of `code` in a sorted table, or `fallback`.
const char* find_text(const CodeText* table, std::size_t count, std::uint32_t code, const char* fallback);

// Copies a per-space text with its NUL; code 33 (and nothing written) when
// it does not fit, code 12 for a null buffer.
qx_result copy_code_text(const char* text, qx_char* buffer, std::size_t size);

} // namespace talvek::qx::results
