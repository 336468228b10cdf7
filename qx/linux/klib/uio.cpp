// Scatter lists and the copies between the file system's memory types.
#include "qx/qx_uio.h"

#include <cstring>

#include "qx/qx_log.h"

// Moves bytes between a flat buffer and a list of iovec pieces, and picks the copy for a pair of
// memory types. qx_uio_init keeps the caller's iovec pointer without copying the array, so the
// array must outlive the qx_uio. Each successful qx_uiomove advances index, skip and resid, so the
// next call continues where it ended; qx_kmemcpy_ex sends its kernel and uio pairs through it.
void qx_uio_init(qx_uio* uio, const struct iovec* iov, std::uint32_t count)
{
    uio->iov = iov;
    uio->iovcnt = count;
    uio->index = 0;
    uio->skip = 0;
    uio->resid = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        uio->resid += iov[i].iov_len;
}

qx_result qx_uiomove(void* buffer, std::uint64_t size, int to_uio, qx_uio* uio)
{
    if (uio == nullptr || (buffer == nullptr && size > 0))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Tested before the first byte moves, so a list that is too short fails whole. It also keeps
    // the loop inside the array, since resid is the sum of what the entries have left.
    if (size > uio->resid)
        return qx_error(QX_CODE_COPY_FAILED);
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const struct iovec& v = uio->iov[uio->index];
        const std::uint64_t room = v.iov_len - uio->skip;
        // A used-up or empty entry is passed only when more bytes are wanted. With lengths 3, 0
        // and 1, the fourth byte steps over two entries.
        if (room == 0) {
            ++uio->index;
            uio->skip = 0;
            continue;
        }
        const std::uint64_t piece = size < room ? size : room;
        auto* place = static_cast<unsigned char*>(v.iov_base) + uio->skip;
        if (to_uio)
            std::memcpy(place, bytes, piece);
        else
            std::memcpy(bytes, place, piece);
        bytes += piece;
        size -= piece;
        uio->skip += piece;
        uio->resid -= piece;
    }
    return qx_success();
}

qx_result qx_kmemcpy_ex(qx_memtype destination_type, void* destination, qx_memtype source_type,
                        const void* source, std::uint64_t size)
{
    if (destination_type == QX_MEMTYPE_KERNEL && source_type == QX_MEMTYPE_KERNEL) {
        if (size > 0)
            std::memcpy(destination, source, size);
        return qx_success();
    }
    if (destination_type == QX_MEMTYPE_UIO && source_type == QX_MEMTYPE_KERNEL)
        return qx_uiomove(const_cast<void*>(source), size, 1, static_cast<qx_uio*>(destination));
    // The const is cast away because reading from a list still moves its position.
    if (destination_type == QX_MEMTYPE_KERNEL && source_type == QX_MEMTYPE_UIO)
        return qx_uiomove(destination, size, 0, static_cast<qx_uio*>(const_cast<void*>(source)));
    if (destination_type == QX_MEMTYPE_KERNEL && source_type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_copy_to_generic(destination,
                                         static_cast<qx_memvec_cursor*>(const_cast<void*>(source)), size);
    if (destination_type == QX_MEMTYPE_MEMVEC && source_type == QX_MEMTYPE_KERNEL)
        return qx_memvec_copy_from_generic(static_cast<qx_memvec_cursor*>(destination), source, size);
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Unimplemented memcpy(); memtypes : src : %d dst: %d",
           static_cast<int>(source_type), static_cast<int>(destination_type));
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}
