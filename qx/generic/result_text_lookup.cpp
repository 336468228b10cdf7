// Table lookup and copying shared by the per-space description functions.
#include <algorithm>
#include <cstring>

#include "result_internal.h"

namespace talvek::qx::results {

const char* find_text(const CodeText* table, std::size_t count, std::uint32_t code, const char* fallback)
{
    const CodeText* end = table + count;
    const CodeText* it =
        std::lower_bound(table, end, code, [](const CodeText& e, std::uint32_t c) { return e.code < c; });
    return (it != end && it->code == code) ? it->text : fallback;
}

qx_result copy_code_text(const char* text, qx_char* buffer, std::size_t size)
{
    if (buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::size_t needed = std::strlen(text) + 1;
    // A text that exactly fills the buffer is accepted.
    if (needed > size)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    std::memcpy(buffer, text, needed);
    return qx_success();
}

} // namespace talvek::qx::results
