// The user side of the placeholder-disk kernel calls: what the service and
// kova.util call to create, query, size and destroy pool disks in kovabd.
// Run qx_lpc_vp_bd_client_init once first. Every function answers the
// stub's result as kovabd gave it (the registry's codes, including the
// success-space Yes 31, No 32 and QX_CODE_UNEXPECTED of a destroy without a disk), or a
// failure of the transport (code space 1, the errno). Texts are NUL-
// terminated; lengths and capacities are 1 to 1024 bytes (else QX_CODE_INVALID_ARGUMENT,
// nothing sent).
#pragma once

#include <cstdint>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"

// Resolves the node talvek_kovabd.lpc; QX_CODE_INVALID_ARGUMENT when kovabd is not serving it.
qx_result qx_lpc_vp_bd_client_init();

// 301: a disk for the pool, or one more reference to its disk.
qx_result qx_lpc_vp_bd_create_disk(const QXGUID* guid, const char* name, std::uint64_t size);
// 302: one reference less; 31 destroyed, 32 references remain, 3 (success) no disk.
qx_result qx_lpc_vp_bd_destroy_disk(const QXGUID* guid);
// 303: the disk's BSD name into `buffer`, NUL-terminated and zero-filled to
// `capacity`; the buffer is written only on success.
qx_result qx_lpc_vp_bd_get_bsdname(const QXGUID* guid, char* buffer, std::uint32_t capacity);
// 304: the number of disks (not references).
qx_result qx_lpc_vp_bd_get_device_count(std::uint32_t* count);
// 305: QX_CODE_YES when a pool disk has this BSD name, QX_CODE_NO otherwise.
// `length` counts the NUL and is sent unchanged.
qx_result qx_lpc_vp_bd_is_vp_disk(const char* bsd_name, std::uint32_t length);
// 306: the pool GUID of a BSD name; `*guid` is written only when the result is not a failure.
qx_result qx_lpc_vp_bd_get_guid(const char* bsd_name, std::uint32_t length, QXGUID* guid);
// 307: the disk's volume name into `buffer` (as 303).
qx_result qx_lpc_vp_bd_get_diskname(const char* bsd_name, std::uint32_t length, char* buffer,
                                    std::uint32_t capacity);
// 308: the disk's new size in bytes.
qx_result qx_lpc_vp_bd_set_disksize(const QXGUID* guid, std::uint64_t size);
