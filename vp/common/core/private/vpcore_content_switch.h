// Switching a connected pool to a new member table (vpcore_content_switch.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "qx/qx_result.h"

struct qx_vpcore_context;
struct vpcore_pool_volume;
struct vpcore_pool_file;
struct vpcore_native_volume_table;

// Switches a connected pool to `table` (pool lock held for writing). On
// success the table is installed; on failure it is left to the caller and
// the pool is as before.
qx_result vpcore_revalidate_pool(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                 std::unique_ptr<vpcore_native_volume_table>& table, std::uint32_t force);
// Closes the objects of a pool file that live on members being dropped (entry
// of the current table still connected). Non-failure QX_CODE_INVALID_HANDLE for a pool file
// without native files; QX_CODE_BUSY without force when one is open.
qx_result vpcore_close_dirty_native_handles(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                            vpcore_pool_file* file, std::uint32_t force);
