// The buffer-descriptor rules of read and write.
#include <cstring>

#include "cp/qx_cp_buffer.h"
#include "qx/qx_memory.h"
#include "qx/qx_uio.h"

namespace {

// The order of the two tests matters: the first keeps buffer->size - offset from wrapping, and the
// second bounds the length without forming offset + size, which could overflow. With a buffer size
// of 10, offset 8 takes size 2 but not 3, and offset 10 takes only size 0.
bool in_range(const qx_cp_buffer* buffer, std::uint64_t offset, std::uint64_t size)
{
    return offset <= buffer->size && size <= buffer->size - offset;
}

qx_result move(const qx_cp_buffer* buffer, std::uint64_t offset, void* data, std::uint64_t size, bool store)
{
    if (buffer == nullptr || (data == nullptr && size > 0) || !in_range(buffer, offset, size))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (buffer->type == QX_CP_MEMTYPE_KERNEL) {
        if (buffer->address == 0 && size > 0)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        auto* place = reinterpret_cast<std::uint8_t*>(buffer->address) + offset;
        if (size > 0) {
            if (store)
                std::memcpy(place, data, size);
            else
                std::memcpy(data, place, size);
        }
        return qx_success();
    }
    if (buffer->type == QX_CP_MEMTYPE_UIO) {
        // The address is a qx_uio here, not the start of a byte range, so there is nothing to add
        // an offset to and it must be zero.
        if (offset != 0 || buffer->address == 0)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        return qx_uiomove(data, size, store ? 1 : 0, reinterpret_cast<qx_uio*>(buffer->address));
    }
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

} // namespace

// Gives a descriptor without an address a block of its own size. The allocated flag tells the
// caller whether that happened and has to be handed on to qx_cp_buffer_settle.
qx_result qx_cp_buffer_acquire(qx_cp_buffer* buffer, bool* allocated)
{
    if (buffer == nullptr || allocated == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *allocated = false;
    if (buffer->address != 0)
        return qx_success();
    void* block = nullptr;
    const qx_result r = qx_memory_allocate(&block, buffer->size);
    if (qx_failed(r))
        return r;
    // Changed only once the allocation has succeeded, so a failure leaves the descriptor as it
    // came.
    buffer->type = QX_CP_MEMTYPE_KERNEL;
    buffer->address = reinterpret_cast<std::uint64_t>(block);
    *allocated = true;
    return r;
}

// Takes back a block made by qx_cp_buffer_acquire when no bytes were delivered. Otherwise the
// block stays in the descriptor, and freeing it is left to whoever holds that.
void qx_cp_buffer_settle(qx_cp_buffer* buffer, bool allocated, std::uint64_t bytes)
{
    if (buffer == nullptr || !allocated || bytes != 0)
        return;
    qx_memory_deallocate(reinterpret_cast<void*>(buffer->address));
    buffer->address = 0;
}

qx_result qx_cp_buffer_store(const qx_cp_buffer* buffer, std::uint64_t offset, const void* data,
                             std::uint64_t size)
{
    // The const can be cast away because the kernel branch of move only reads data when storing.
    return move(buffer, offset, const_cast<void*>(data), size, true);
}

qx_result qx_cp_buffer_load(const qx_cp_buffer* buffer, std::uint64_t offset, void* data, std::uint64_t size)
{
    return move(buffer, offset, data, size, false);
}
