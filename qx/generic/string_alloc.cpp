// Allocating duplicates and concatenations; the caller frees the result
// with qx_memory_deallocate.
#include <cstring>
#include <initializer_list>

#include "qx/qx_memory.h"
#include "qx/qx_string.h"

namespace {

// One new string holding `parts` in order.
qx_result join(std::initializer_list<const qx_char*> parts, qx_char** out)
{
    // Checked before any work, so no block can be allocated without a place to hand it over.
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Starts at 1 to reserve the NUL: "ab" and "cd" give 1 + 2 + 2 = 5.
    std::size_t total = 1;
    // Every part is checked before the allocation, so a null part returns with nothing to free.
    for (const qx_char* p : parts) {
        if (p == nullptr)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        total += std::strlen(p);
    }
    // The block stays in a local until it is filled; on failure the caller's pointer keeps its old
    // value.
    void* memory = nullptr;
    const qx_result r = qx_memory_allocate(&memory, total);
    if (qx_failed(r))
        return r;
    auto* text = static_cast<qx_char*>(memory);
    std::size_t used = 0;
    for (const qx_char* p : parts) {
        const std::size_t n = std::strlen(p);
        std::memcpy(text + used, p, n);
        used += n;
    }
    // After the last part, used equals total - 1, the byte reserved above: 4 in the five-byte
    // case.
    text[used] = '\0';
    *out = text;
    return qx_success();
}

} // namespace

qx_result qx_string_duplicate(qx_char** out, const qx_char* source)
{
    return join({source}, out);
}

qx_result qx_string_duplicate2(qx_char** out, const qx_char* source, std::size_t n)
{
    // The largest size_t is refused because n + 1 would wrap to 0 and allocate no room for the
    // copy.
    if (out == nullptr || source == nullptr || n == static_cast<std::size_t>(-1))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    const qx_result r = qx_memory_allocate(&memory, n + 1);
    if (qx_failed(r))
        return r;
    auto* text = static_cast<qx_char*>(memory);
    // Copies exactly n bytes without stopping at a NUL, so source must have n readable bytes.
    std::memcpy(text, source, n);
    text[n] = '\0';
    *out = text;
    return qx_success();
}

qx_result qx_string_concatenate_duplicate_two(const qx_char* s1, const qx_char* s2, qx_char** out)
{
    return join({s1, s2}, out);
}

qx_result qx_string_concatenate_duplicate_three(const qx_char* s1, const qx_char* s2, const qx_char* s3,
                                                qx_char** out)
{
    return join({s1, s2, s3}, out);
}

qx_result qx_string_concatenate_duplicate_five(const qx_char* s1, const qx_char* s2, const qx_char* s3,
                                               const qx_char* s4, const qx_char* s5, qx_char** out)
{
    return join({s1, s2, s3, s4, s5}, out);
}
