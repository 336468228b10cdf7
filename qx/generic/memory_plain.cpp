// Plain process memory and growable buffers.
#include <cstdlib>
#include <cstring>

#include "memory_kept.h"
#include "qx/qx_memory.h"

qx_result qx_memory_allocate(void** out, std::size_t size)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // malloc(0) may answer null; a caller asking for 0 bytes still gets a block it can free.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    *out = p;
    return qx_success();
}

void qx_memory_deallocate(void* address)
{
    if (!qx_memory_kept_give_back(address))
        std::free(address);
}

void qx_memcpy(void* destination, const void* source, std::size_t size)
{
    if (size != 0)
        std::memmove(destination, source, size);
}

void qx_memory_check() {}

namespace {

// Replace the buffer by one of `new_capacity` bytes carrying the old bytes over.
qx_result grow(void** address, std::size_t* capacity, std::size_t new_capacity)
{
    void* fresh = nullptr;
    qx_result r = qx_memory_allocate(&fresh, new_capacity);
    if (qx_failed(r))
        return r;
    if (*address != nullptr) {
        qx_memcpy(fresh, *address, *capacity);
        qx_memory_deallocate(*address);
    }
    *address = fresh;
    *capacity = new_capacity;
    return qx_success();
}

} // namespace

qx_result qx_memory_allocate_smart(void** address, std::size_t* capacity, std::size_t size)
{
    return qx_memory_allocate_smart_with_preallocate(address, capacity, size, 0);
}

qx_result qx_memory_allocate_smart_with_preallocate(void** address, std::size_t* capacity, std::size_t size,
                                                    std::size_t extra)
{
    if (address == nullptr || capacity == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (*address == nullptr)
        return grow(address, capacity, size);
    if (*capacity >= size)
        return qx_success();
    if (extra > SIZE_MAX - size)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    return grow(address, capacity, size + extra);
}

qx_result qx_memory_allocate_smartEx(qx_memtype type, void** address, std::size_t* capacity, std::size_t size)
{
    if (type != QX_MEMTYPE_PROCESS)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    return qx_memory_allocate_smart(address, capacity, size);
}
