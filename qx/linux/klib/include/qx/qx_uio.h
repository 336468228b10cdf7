// An I/O request's scatter list: the caller's buffers as an iovec list with
// the progress of a transfer (memory type 203 of the sink interface).
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "qx/qx_memory.h"
#include "qx/qx_result.h"

inline constexpr qx_memtype QX_MEMTYPE_UIO = 203;

struct qx_uio {
    const struct iovec* iov;
    std::uint32_t iovcnt;
    std::uint32_t index; // current iovec
    std::uint64_t skip;  // bytes of the current iovec already moved
    std::uint64_t resid; // bytes left in the list
};

// Sets up a request over `count` buffers (resid = their total).
void qx_uio_init(qx_uio* uio, const struct iovec* iov, std::uint32_t count);

// Moves `size` bytes between `buffer` and the request at its position and
// advances it; `to_uio` non-zero copies from the buffer into the request.
// QX_CODE_COPY_FAILED ("memcpy") when the request holds fewer than `size` bytes
// (nothing is moved then).
qx_result qx_uiomove(void* buffer, std::uint64_t size, int to_uio, qx_uio* uio);

// Copies between memory types of the file system: 201 and 201 plainly, 201
// and 203 through the request, 201 and 10001 through the memory vector.
// Other pairs are logged "Unimplemented memcpy(); memtypes : src : %d dst: %d"
// and fail with QX_CODE_NOT_IMPLEMENTED.
qx_result qx_kmemcpy_ex(qx_memtype destination_type, void* destination, qx_memtype source_type,
                        const void* source, std::uint64_t size);
