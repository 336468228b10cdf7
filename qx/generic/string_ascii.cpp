// The bridge between qx_char strings and plain ASCII buffers; in the user
// build both share the byte form.
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"

qx_result qx_qxchar_to_ascii(const qx_char* source, char* destination, std::size_t size)
{
    if (source == nullptr || destination == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::size_t needed = std::strlen(source) + 1;
    if (size < needed)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    std::memcpy(destination, source, needed);
    return qx_success();
}

void qx_ascii_to_qxchar(const char* source, qx_char* destination)
{
    if (source != nullptr && destination != nullptr)
        std::strcpy(destination, source);
}

namespace {

// Both byte forms are the same in this build: a copy with its NUL in a new
// block, `what` naming the copy in the log when the allocation fails.
qx_result duplicate(const char* source, const char* what, void** out)
{
    const std::size_t size = std::strlen(source) + 1;
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Failed to allocate memory for %s. Result is %_r (%_z)", what,
               &r, &r);
        return r;
    }
    std::memcpy(memory, source, size);
    *out = memory;
    return qx_success();
}

} // namespace

qx_result qx_ascii_to_qxchar_strdup(const char* source, qx_char** out)
{
    if (source == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result r = duplicate(source, "qx_char_string", &memory);
    if (qx_succeeded(r))
        *out = static_cast<qx_char*>(memory);
    return r;
}

qx_result qx_qxchar_to_ascii_strdup(const qx_char* source, char** out)
{
    if (source == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result r = duplicate(source, "ascii char string", &memory);
    if (qx_succeeded(r))
        *out = static_cast<char*>(memory);
    return r;
}
