// What the pool core's own files use of the registry (vpcore_registry.cpp):
// finding and holding pool records.
#pragma once

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "vpcore/vpcore_descriptor.h"

struct qx_vpcore_context;
struct vpcore_pool_volume;

qx_result vpcore_find_pool(qx_vpcore_context* core, const QXGUID* pool_guid, vpcore_pool_volume** pool);
qx_result vpcore_find_pool_locked(qx_vpcore_context* core, const QXGUID* pool_guid,
                                  vpcore_pool_volume** pool);
qx_bool vpcore_is_pool_added_locked(qx_vpcore_context* core, const QXGUID* pool_guid);
// One reference less (takes the pool lock for writing); frees a record that
// was removed while held once its last holder lets go.
void vpcore_release_pool(vpcore_pool_volume* pool);
// The caller holds the pool lock for writing. True when this was the last
// hold on a removed record: the caller frees it with vpcore_free_detached_pool
// once it has released the pool lock.
bool vpcore_release_pool_locked(vpcore_pool_volume* pool);
void vpcore_free_detached_pool(vpcore_pool_volume* pool);

// Pool lock held for writing.
qx_result vpcore_set_pool_content_internal(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                           const vpcore_pool_descriptor_view& descriptor);
