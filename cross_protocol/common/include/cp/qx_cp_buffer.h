// Helpers for sinks that serve read and write: the buffer-descriptor rules
// in one place.
//
//   read:  bool mine = false;
//          r = qx_cp_buffer_acquire(buffer, &mine);       // address 0: allocate
//          ... n = bytes placed with qx_cp_buffer_store ...
//          qx_cp_buffer_settle(buffer, mine, n);           // nothing read: free
//   write: qx_cp_buffer_load(buffer, 0, chunk, size) for each piece.
#pragma once

#include <cstdint>

#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

// When the descriptor's address is 0, allocates its size (type 201) for the
// caller, writes type and address into it and sets *allocated.
qx_result qx_cp_buffer_acquire(qx_cp_buffer* buffer, bool* allocated);
// After a read of `bytes`: memory acquired here is freed again, and the
// address set back to 0, when nothing was read.
void qx_cp_buffer_settle(qx_cp_buffer* buffer, bool allocated, std::uint64_t bytes);

// Copies `size` bytes from `data` into the buffer at `offset` (store), or
// from the buffer at `offset` into `data` (load). Type 201: plain memory;
// type 203: the qx_uio at the address, which moves on by `size` (its
// position is the offset; `offset` must be 0). QX_CODE_INVALID_ARGUMENT when the range passes
// the descriptor's size, QX_CODE_NOT_IMPLEMENTED for another type, QX_CODE_COPY_FAILED when the request is
// short.
qx_result qx_cp_buffer_store(const qx_cp_buffer* buffer, std::uint64_t offset, const void* data,
                             std::uint64_t size);
qx_result qx_cp_buffer_load(const qx_cp_buffer* buffer, std::uint64_t offset, void* data, std::uint64_t size);
