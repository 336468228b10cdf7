// Escape and unescape replacement for cross-protocol paths and names.
#include "qx/qx_string_escape.h"

#include <cstdint>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"

// Swaps one character for another in a string so that the swap can be undone, and does the
// reverse. Escaping puts the escape character before each character that already equals the
// replacement or the escape; unescaping drops that mark and keeps the marked character as it is.
// Both directions first measure the result, then allocate once, then write, so the two passes must
// apply the same rules. The short forms forward to the long ones, and the caller frees the block
// it gets with the qx memory functions.
qx_result qx_string_replace_escape_with_len(const qx_char* text, std::size_t length, qx_char find,
                                            qx_char replace, qx_char escape, qx_char** out)
{
    if (text == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);

    std::size_t input = 0;
    // Starts at 1 for the terminator. With find '/', replace 1 and escape 3, the text '/', 'x', 1
    // needs 1 + 1 + 1 + 2 = 5 bytes.
    std::size_t output_size = 1;
    for (; input < length && text[input] != '\0'; ++input)
        output_size += (text[input] == replace || text[input] == escape) ? 2 : 1;

    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Allocating %u bytes.", static_cast<unsigned>(output_size));
    void* block = nullptr;
    qx_result r = qx_memory_allocate(&block, output_size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Failed to allocate %u bytes. Result is %_r (%_z)",
               static_cast<unsigned>(output_size), &r, &r);
        return r;
    }

    auto* result = static_cast<qx_char*>(block);
    std::size_t w = 0;
    // Runs to the length the first pass found, which already stopped at the NUL or at the given
    // limit.
    for (std::size_t i = 0; i < input; ++i) {
        const qx_char c = text[i];
        // Tested before find, so when find and replace are the same character it is escaped rather
        // than copied bare.
        if (c == replace || c == escape) {
            result[w++] = escape;
            result[w++] = c;
        } else {
            result[w++] = (c == find) ? replace : c;
        }
    }
    result[w] = '\0';
    *out = result;
    return qx_success();
}

qx_result qx_string_replace_escape(const qx_char* text, qx_char find, qx_char replace, qx_char escape,
                                   qx_char** out)
{
    // The largest size_t never stops the scan in practice, so the NUL ends the text.
    return qx_string_replace_escape_with_len(text, static_cast<std::size_t>(-1), find, replace, escape, out);
}

qx_result qx_string_replace_unescape_ex(const qx_char* text, qx_char find, qx_char replace, qx_char escape,
                                        std::size_t room_front, std::size_t room_behind,
                                        qx_char** block_start, qx_char** text_start, qx_char** text_end)
{
    if (text == nullptr || text_start == nullptr || text_end == nullptr ||
        (room_front > 0 && block_start == nullptr))
        return qx_error(QX_CODE_INVALID_ARGUMENT);

    // An escape pairs with the character after it; a trailing escape has
    // none and would make the result depend on bytes past the text.
    std::size_t output_length = 0;
    // Counts result characters: an escape and its partner count as one, so 'a', 3, 1, 'b' with
    // escape 3 gives 3.
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == escape) {
            if (text[i + 1] == '\0')
                return qx_error(QX_CODE_INVALID_ARGUMENT);
            ++i;
        }
        ++output_length;
    }

    // Each sum is checked: two huge rooms could wrap around to a small total
    // that still looks larger than the text.
    if (room_front > SIZE_MAX - output_length || room_behind > SIZE_MAX - output_length - room_front)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // No terminator is included; a caller that wants one asks for it through room_behind.
    const std::size_t total = room_front + output_length + room_behind;
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "Allocating %zu bytes.", total);
    void* block = nullptr;
    qx_result r = qx_memory_allocate(&block, total);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Failed to allocate %zu bytes. Result is %_r (%_z)", total, &r,
               &r);
        return r;
    }

    auto* start = static_cast<qx_char*>(block) + room_front;
    std::size_t w = 0;
    // Stepping past an escape cannot run over the NUL, because the first pass refused a trailing
    // escape. The partner is copied without comparing it to find, which is what keeps an escaped
    // character from being replaced.
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        const qx_char c = text[i];
        if (c == escape)
            start[w++] = text[++i];
        else
            start[w++] = (c == find) ? replace : c;
    }
    // May be null only when room_front is 0; the text then starts at the block itself, and
    // text_start is the pointer to free.
    if (block_start != nullptr)
        *block_start = static_cast<qx_char*>(block);
    *text_start = start;
    *text_end = start + w;
    return qx_success();
}

qx_result qx_string_replace_unescape(const qx_char* text, qx_char find, qx_char replace, qx_char escape,
                                     qx_char** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_char* start = nullptr;
    qx_char* end = nullptr;
    // No room in front makes start the block's own address, so the caller can free *out directly.
    // The one byte behind holds the terminator written through end.
    const qx_result r =
        qx_string_replace_unescape_ex(text, find, replace, escape, 0, 1, nullptr, &start, &end);
    if (qx_failed(r))
        return r;
    *end = '\0';
    *out = start;
    return r;
}
