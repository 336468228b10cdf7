// Adapters between the runtime's typed memory and the file system's I/O
// requests (qx_uio, memory type 203), and the size estimates of folder reads.
#pragma once

#include <cstdint>

#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "qx/qx_uio.h"

// Typed memory as the layers pass it: 201 or 202 an address, 10001 a memory
// vector named by its cursor (the data starts at the cursor).
struct qx_mem_ref {
    qx_memtype type;
    void* address;
    std::uint64_t size;
};

// A request over the memory: one iovec for types 201 and 202, one per chunk
// for 10001 (the first from the cursor's place in its chunk, the last cut to
// the size). Failures: size 0 or a chunk without data, of zero length or of
// another type than the first: QX_CODE_INVALID_ARGUMENT; a type other than 201, 202 and
// 10001, or chunks that are not plain memory: 34; chunks that end before the
// size: 3. *uio is freed with qx_uio_free; the memory stays the caller's.
qx_result qx_mem_as_uio(const qx_mem_ref* memory, qx_uio** uio);
void qx_uio_free(qx_uio* uio);

// What is left of the request as a new memory vector (type 10001) whose
// chunks refer to the request's buffers (no copy): memory->address becomes
// the vector's base cursor, memory->size the bytes left. Only type 10001 is
// accepted (else QX_CODE_NOT_IMPLEMENTED); a null request is QX_CODE_INVALID_ARGUMENT. The caller destroys
// the vector (qx_memory_deallocate_ex); the buffers stay the request's owner's.
qx_result qx_uio_as_mem(const qx_uio* uio, qx_mem_ref* memory);

// Folder reads: entries that a buffer of `size` bytes holds (32 bytes an
// entry, 48 for extended entries), and the buffer for `count` entries.
std::uint64_t qx_readdir_estimate_entries_count(std::uint64_t size, bool extended);
std::uint64_t qx_readdir_estimate_buffer_size(std::uint64_t count, bool extended);
