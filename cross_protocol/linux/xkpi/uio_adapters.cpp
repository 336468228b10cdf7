// Typed memory as I/O requests and back.
#include <new>
#include <vector>

#include "cp/qx_xkpi_uio.h"

namespace {

// Turns a typed memory reference into an I/O request over the same bytes, and a request's unread
// part into a newly allocated memory vector. Towards a request, plain memory gives one iovec and a
// memory vector one per chunk crossed; both end in a single block holding request and iovecs. The
// way back starts at the request's current index and skip. Two small helpers convert between
// directory buffer sizes and entry counts.
constexpr std::uint64_t kEntrySize = 32;
constexpr std::uint64_t kExtendedEntrySize = 48;

bool plain(qx_memtype type)
{
    return type == QX_MEMTYPE_KERNEL || type == QX_MEMTYPE_PROCESS;
}

// The request and its iovecs live in one block.
qx_result make_uio(const std::vector<iovec>& pieces, qx_uio** out)
{
    void* block = nullptr;
    const qx_result r = qx_memory_allocate(&block, sizeof(qx_uio) + pieces.size() * sizeof(iovec));
    if (qx_failed(r))
        return r;
    auto* uio = new (block) qx_uio{};
    auto* iov = reinterpret_cast<iovec*>(static_cast<std::uint8_t*>(block) + sizeof(qx_uio));
    for (std::size_t i = 0; i < pieces.size(); ++i)
        iov[i] = pieces[i];
    qx_uio_init(uio, iov, static_cast<std::uint32_t>(pieces.size()));
    *out = uio;
    return qx_success();
}

// Appends to pieces until size bytes are covered. The caller keeps start; cursors made on the way
// are released here, on failure too.
qx_result vector_pieces(qx_memvec_cursor* start, std::uint64_t size, std::vector<iovec>* pieces)
{
    qx_memvec_cursor* cursor = start;
    qx_memtype first_type = 0;
    qx_result r = qx_success();
    while (size > 0) {
        qx_memvec_chunk_info info{};
        r = qx_memvec_chunk_at(cursor, &info);
        if (qx_failed(r))
            break;
        if (pieces->empty()) {
            first_type = info.type;
            // The first chunk's type decides for the whole vector: a later chunk of another type
            // is an invalid argument.
            if (!plain(first_type)) {
                r = qx_error(QX_CODE_NOT_IMPLEMENTED);
                break;
            }
        }
        // With a chunk of 100, an offset of 30 and 150 wanted, room is 70: a piece of 70 is added,
        // 80 remain, and the cursor moves on by 70.
        const std::uint64_t room = info.length - info.offset_in_chunk;
        // A room of 0 has to fail, since the cursor would advance by nothing and the loop would
        // never end.
        if (info.backing == nullptr || info.length == 0 || room == 0 || info.type != first_type) {
            r = qx_error(QX_CODE_INVALID_ARGUMENT);
            break;
        }
        const std::uint64_t piece = room < size ? room : size;
        pieces->push_back(iovec{static_cast<std::uint8_t*>(info.backing) + info.offset_in_chunk, piece});
        size -= piece;
        // Leaving before the advance lets a vector that ends exactly at size succeed.
        if (size == 0)
            break;
        qx_memvec_cursor* next = nullptr;
        if (qx_failed(qx_memvec_offset(cursor, static_cast<std::int64_t>(room), &next))) {
            r = qx_error(QX_CODE_UNEXPECTED); // the vector ends before the size
            break;
        }
        if (cursor != start)
            qx_memvec_release_handle(cursor);
        cursor = next;
    }
    if (cursor != start)
        qx_memvec_release_handle(cursor);
    return r;
}

} // namespace

qx_result qx_mem_as_uio(const qx_mem_ref* memory, qx_uio** uio)
{
    if (memory == nullptr || uio == nullptr || memory->size == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<iovec> pieces;
    if (plain(memory->type)) {
        if (memory->address == nullptr)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        pieces.push_back(iovec{memory->address, memory->size});
    } else if (memory->type == QX_MEMTYPE_MEMVEC) {
        const qx_result r =
            vector_pieces(static_cast<qx_memvec_cursor*>(memory->address), memory->size, &pieces);
        if (qx_failed(r))
            return r;
    } else {
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    }
    return make_uio(pieces, uio);
}

// The iovecs go with the request's block; the data they point to is left alone.
void qx_uio_free(qx_uio* uio)
{
    if (uio != nullptr)
        uio->~qx_uio();
    qx_memory_deallocate(uio);
}

// The caller sets memory->type beforehand; address and size are written only on success.
qx_result qx_uio_as_mem(const qx_uio* uio, qx_mem_ref* memory)
{
    if (memory == nullptr || memory->type != QX_MEMTYPE_MEMVEC)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    if (uio == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::uint64_t total = uio->resid;
    void* base = nullptr;
    qx_result r = qx_memory_allocate_ex(QX_MEMTYPE_MEMVEC, &base, total);
    if (qx_failed(r))
        return r;
    void* cursor = nullptr;
    r = qx_mem_offset_rw(QX_MEMTYPE_MEMVEC, base, 0, &cursor);
    std::uint64_t placed = 0;
    for (std::uint32_t i = uio->index; qx_succeeded(r) && i < uio->iovcnt && placed < total; ++i) {
        // Only the current iovec is partly consumed: with skip 10 and iov_len 50, its last 40
        // bytes are taken.
        const std::uint64_t skip = i == uio->index ? uio->skip : 0;
        if (uio->iov[i].iov_len <= skip)
            continue;
        std::uint64_t length = uio->iov[i].iov_len - skip;
        // resid caps the copy even when the iovecs hold more.
        if (length > total - placed)
            length = total - placed;
        r = qx_mem_chunk(QX_MEMTYPE_MEMVEC, cursor, length);
        if (qx_succeeded(r))
            r = qx_memcpy_or_ref(QX_MEMTYPE_MEMVEC, cursor, QX_MEMTYPE_KERNEL,
                                 static_cast<const std::uint8_t*>(uio->iov[i].iov_base) + skip, length);
        placed += length;
        if (qx_succeeded(r) && placed < total)
            r = qx_mem_offset_update_rw(QX_MEMTYPE_MEMVEC, length, &cursor);
    }
    if (cursor != nullptr)
        qx_mem_release(QX_MEMTYPE_MEMVEC, cursor);
    if (qx_failed(r)) {
        qx_memory_deallocate_ex(QX_MEMTYPE_MEMVEC, base);
        return r;
    }
    memory->address = base;
    memory->size = total;
    return qx_success();
}

std::uint64_t qx_readdir_estimate_entries_count(std::uint64_t size, bool extended)
{
    // Rounds down: 100 bytes give 3 plain entries or 2 extended ones.
    return size / (extended ? kExtendedEntrySize : kEntrySize);
}

std::uint64_t qx_readdir_estimate_buffer_size(std::uint64_t count, bool extended)
{
    return count * (extended ? kExtendedEntrySize : kEntrySize);
}
