// Bounded and unbounded copy and append of qx_char strings.
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_string.h"

namespace {

// Copies with the NUL, at most `size` bytes: success when the NUL fitted,
// QX_CODE_BUFFER_TOO_SMALL (destination unterminated) when the size ran out first.
qx_result bounded_copy(qx_char* destination, std::size_t size, const qx_char* source)
{
    // A zero size is refused because not even the NUL would fit.
    if (destination == nullptr || source == nullptr || size == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // "abc" into 4 bytes succeeds at i = 3; into 3 bytes it stores all three letters, finds no
    // room for the NUL and falls out of the loop.
    for (std::size_t i = 0; i < size; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0')
            return qx_success();
    }
    return qx_error(QX_CODE_BUFFER_TOO_SMALL);
}

// Appends at the destination's length within its whole size. A destination
// with no NUL inside its size has no room left.
qx_result bounded_append(qx_char* destination, std::size_t size, const qx_char* source)
{
    if (destination == nullptr || source == nullptr || size == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::size_t length = 0;
    // The size test comes first, so an unterminated destination is never read past its end.
    while (length < size && destination[length] != '\0')
        ++length;
    if (length == size)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    // Copying starts on the old NUL, and at least one byte is left. With "abc" in 8 bytes, 5
    // remain: "defg" fits exactly, while "defgh" fills them and leaves the destination without a
    // terminator.
    return bounded_copy(destination + length, size - length, source);
}

} // namespace

qx_result qx_string_copy(qx_char* destination, std::size_t size, const qx_char* source)
{
    return bounded_copy(destination, size, source);
}

qx_result qx_string_copy_generic(qx_char* destination, std::size_t size, const qx_char* source)
{
    return bounded_copy(destination, size, source);
}

qx_result qx_string_concatenate(qx_char* destination, std::size_t size, const qx_char* source)
{
    return bounded_append(destination, size, source);
}

qx_result qx_string_concatenate_generic(qx_char* destination, std::size_t size, const qx_char* source)
{
    return bounded_append(destination, size, source);
}

// No size is passed, so the caller must guarantee room for source and its NUL, and the two must
// not overlap.
qx_result qx_string_copy_unsafe(qx_char* destination, const qx_char* source)
{
    if (destination == nullptr || source == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid pointer provided.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::strcpy(destination, source);
    return qx_success();
}

qx_result qx_string_concatenate_unsafe(qx_char* destination, const qx_char* source)
{
    if (destination == nullptr || source == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid pointer provided.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // The destination must already be terminated, with room behind its text for all of source and
    // a NUL.
    std::strcat(destination, source);
    return qx_success();
}

// Unlike qx_string_copy_unsafe, pointers are not checked, so both must be non-null.
qx_result qx_string_copy_unsafe_generic(qx_char* destination, const qx_char* source)
{
    // The byte is stored before it is tested, so the NUL is copied too.
    while ((*destination++ = *source++) != '\0') {
    }
    return qx_success();
}

qx_result qx_string_concatenate_unsafe_generic(qx_char* destination, const qx_char* source)
{
    // The length is the offset of the old NUL, which the first copied byte replaces.
    return qx_string_copy_unsafe_generic(destination + qx_string_length_generic(destination), source);
}

// Returns 0 when the whole source was stored and 1 when it was cut or there was no destination to
// write to.
int qx_string_copy_truncate(qx_char* destination, std::size_t size, const qx_char* source)
{
    if (destination == nullptr || size == 0)
        return 1;
    // A null source counts as empty text, so the destination still ends up terminated.
    if (source == nullptr) {
        destination[0] = '\0';
        return 0;
    }
    // Reads at most size bytes, so a long source is not scanned to its end.
    const std::size_t length = strnlen(source, size);
    if (length < size) {
        std::memcpy(destination, source, length + 1);
        return 0;
    }
    // For "abcd" and size 4, length is 4, so three bytes are kept, the NUL takes the fourth and 1
    // is returned.
    std::memcpy(destination, source, size - 1);
    destination[size - 1] = '\0';
    return 1;
}
