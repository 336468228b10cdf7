// Typed memory: operations that dispatch on the memory type, so buffers
// can be plain process memory or memory vectors across layers.
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace {

bool plain(qx_memtype t)
{
    return t == QX_MEMTYPE_PROCESS || t == QX_MEMTYPE_KERNEL;
}

qx_memvec_cursor* cursor_of(void* memory)
{
    return static_cast<qx_memvec_cursor*>(memory);
}

qx_memvec_cursor* cursor_of(const void* memory)
{
    return static_cast<qx_memvec_cursor*>(const_cast<void*>(memory));
}

// A vector view at a non-negative offset (cursor offsets are signed).
qx_result vector_view(const void* memory, std::uint64_t offset, qx_memvec_cursor** out)
{
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_memvec_offset(cursor_of(memory), static_cast<std::int64_t>(offset), out);
}

} // namespace

qx_result qx_memory_allocate_ex(qx_memtype type, void** out, std::uint64_t size)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (plain(type)) {
        if (size > SIZE_MAX)
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        return qx_memory_allocate(out, static_cast<std::size_t>(size));
    }
    if (type == QX_MEMTYPE_MEMVEC) {
        qx_memvec_cursor* base = nullptr;
        qx_result r = qx_memvec_create(size, &base);
        if (qx_succeeded(r))
            *out = base;
        return r;
    }
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

void qx_memory_deallocate_ex(qx_memtype type, void* memory)
{
    if (type == QX_MEMTYPE_MEMVEC)
        qx_memvec_destroy(cursor_of(memory));
    else if (plain(type))
        qx_memory_deallocate(memory);
    else
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot deallocate memory of type %u", type);
}

void qx_memset(qx_memtype type, void* memory, std::uint8_t byte, std::uint64_t size)
{
    if (type == QX_MEMTYPE_FILL || plain(type)) {
        if (size != 0)
            std::memset(memory, byte, static_cast<std::size_t>(size));
        return;
    }
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot memset memory of type %u", type);
}

qx_result qx_memcpy_ex(qx_memtype destination_type, void* destination, qx_memtype source_type,
                       const void* source, std::uint64_t size)
{
    if (plain(destination_type) && plain(source_type)) {
        qx_memcpy(destination, source, static_cast<std::size_t>(size));
        return qx_success();
    }
    if (destination_type == QX_MEMTYPE_MEMVEC || source_type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_memcpy(destination_type, destination, source_type, source, size);
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "memcpy for %u <- %u types is not implemented.", destination_type,
           source_type);
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result qx_memcpy_or_ref(qx_memtype destination_type, void* destination, qx_memtype source_type,
                           const void* source, std::uint64_t size)
{
    if (plain(destination_type) && plain(source_type)) {
        qx_memcpy(destination, source, static_cast<std::size_t>(size));
        return qx_success();
    }
    if (destination_type == QX_MEMTYPE_MEMVEC || source_type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_memcpy_or_ref(destination_type, destination, source_type, source, size);
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result qx_mem_offset_rw(qx_memtype type, void* memory, std::uint64_t offset, void** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (plain(type)) {
        *out = static_cast<char*>(memory) + offset;
        return qx_success();
    }
    if (type == QX_MEMTYPE_MEMVEC) {
        qx_memvec_cursor* view = nullptr;
        qx_result r = vector_view(memory, offset, &view);
        if (qx_succeeded(r))
            *out = view;
        return r;
    }
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result qx_mem_offset_ro(qx_memtype type, const void* memory, std::uint64_t offset, const void** out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* view = nullptr;
    qx_result r = qx_mem_offset_rw(type, const_cast<void*>(memory), offset, &view);
    if (qx_succeeded(r))
        *out = view;
    return r;
}

qx_result qx_mem_offset_update_rw(qx_memtype type, std::uint64_t offset, void** memory)
{
    if (memory == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* view = nullptr;
    qx_result r = qx_mem_offset_rw(type, *memory, offset, &view);
    if (qx_failed(r))
        return r;
    qx_mem_release(type, *memory);
    *memory = view;
    return qx_success();
}

qx_result qx_mem_offset_update_ro(qx_memtype type, std::uint64_t offset, const void** memory)
{
    if (memory == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* view = const_cast<void*>(*memory);
    qx_result r = qx_mem_offset_update_rw(type, offset, &view);
    if (qx_succeeded(r))
        *memory = view;
    return r;
}

void qx_mem_release(qx_memtype type, const void* view)
{
    if (type == QX_MEMTYPE_MEMVEC)
        qx_memvec_release_handle(cursor_of(view));
}

qx_result qx_mem_chunk(qx_memtype type, void* memory, std::uint64_t size)
{
    if (type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_chunk(cursor_of(memory), size);
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result qx_mem_ensure_allocated(qx_memtype type, void* memory, std::uint64_t size)
{
    if (type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_ensure_allocated(cursor_of(memory), size);
    if (plain(type))
        return qx_success();
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
