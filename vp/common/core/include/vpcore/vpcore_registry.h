// The pool core's registry: the door the service and the file-system process
// use to create the pool core, add, change and remove pools, and ask about
// them. The pool core object is the pool sink's context; every other call
// goes through the pool sink (vpcore/vpcore_sink.h).
#pragma once

#include <cstdint>
#include <span>

#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"

struct qx_vpcore_context;

typedef void (*vpcore_native_volume_callback)(void* context, const QXGUID* member);

// Pool status answers.
inline constexpr std::uint32_t VPCORE_POOL_CONNECTED = 1;
inline constexpr std::uint32_t VPCORE_POOL_NOT_CONNECTED = 2;
inline constexpr std::uint64_t VPCORE_NO_DISK_FULL = ~std::uint64_t(0);

qx_result qx_vpcore_create(const QXGUID* machine_guid, qx_cp_sink* member_sink, void* native_volume_context,
                           vpcore_native_volume_callback add, vpcore_native_volume_callback remove,
                           qx_cp_sink** pool_sink);
// QX_CODE_BUSY while a pool is registered (or removed but still held).
qx_result qx_vpcore_destroy(qx_cp_sink* pool_sink);
// `descriptor` is the copied-in `_SYSCTL_VOLUME_POOL`, checked in full.
// QX_CODE_ALREADY_EXISTS when the GUID is registered; QX_CODE_INVALID_ARGUMENT for a malformed descriptor.
qx_result qx_vpcore_add_pool(qx_cp_sink* pool_sink, std::span<const std::uint8_t> descriptor);
// Success QX_CODE_VOLUME_REMOVED. QX_CODE_BUSY while the pool's volume is connected; other
// holders do not keep it registered: it leaves the registry at once and is
// freed by the last release. QX_CODE_VOLUME_NOT_FOUND for an unregistered GUID.
qx_result qx_vpcore_remove_pool(qx_cp_sink* pool_sink, const QXGUID* pool_guid);
// Replaces settings, name and native volume table; on failure all stay.
qx_result qx_vpcore_set_pool_content(qx_cp_sink* pool_sink, const QXGUID* pool_guid,
                                     std::span<const std::uint8_t> descriptor);

// Queries (vpcore_registry_queries.cpp); `core` is the pool sink's context.
qx_result vpcore_get_pool_status(qx_vpcore_context* core, const QXGUID* pool_guid, std::uint32_t* status);
qx_result vpcore_get_and_reset_volume_disk_full_status(qx_vpcore_context* core, const QXGUID* pool_guid,
                                                       const QXGUID* member_guid, std::uint64_t* free_bytes);
// `path` is a native path of `length` bytes with its NUL; null or empty: the root.
qx_result vpcore_revalidate_pool_handles_by_full_path(qx_vpcore_context* core, const QXGUID* pool_guid,
                                                      std::uint32_t length, const qx_char* path);
