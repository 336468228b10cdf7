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

// Copies a per-space text with its NUL; QX_CODE_BUFFER_TOO_SMALL (and nothing written) when
// it does not fit, QX_CODE_INVALID_ARGUMENT for a null buffer.
qx_result copy_code_text(const char* text, qx_char* buffer, std::size_t size);

} // namespace talvek::qx::results
