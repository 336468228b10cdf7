// Item pools: named collections of fixed-size items handed out and taken
// back without the system allocator; freed only when the pool is destroyed.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_mempool;

// Flag bit 0: an allocation from a full pool fails with QX_CODE_MEMORY_POOL_FULL instead
// of waiting for an item to come back.
inline constexpr std::uint32_t QX_MEMPOOL_FAIL_WHEN_FULL = 0x1;
inline constexpr std::uint32_t QX_MEMPOOL_DEFAULT_STEP = 10;

// step 0 means 10; maximum 0 means none; reserved must be 0 (else QX_CODE_NOT_IMPLEMENTED);
// idle_time may be null. A null name or item size 0 gives QX_CODE_INVALID_ARGUMENT.
qx_result qx_mempool_create(const char* name, std::uint64_t item_size, std::uint32_t flags,
                            std::uint32_t step, std::uint32_t maximum, std::uint32_t reserved,
                            const qx_time* idle_time, qx_mempool** out);
qx_result qx_mempool_allocate(qx_mempool* pool, void** item);
// An address that is not an item of the pool in use is ignored (and so is a
// second free of the same item) with failure QX_CODE_INVALID_ARGUMENT.
qx_result qx_mempool_deallocate(qx_mempool* pool, void* item);
// Items handed out and items allocated, for diagnostics and tests.
qx_result qx_mempool_get_counts(qx_mempool* pool, std::uint32_t* in_use, std::uint32_t* allocated);
// Frees every item, in use or not.
qx_result qx_mempool_destroy(qx_mempool* pool);
