// Which pool a definition file defines, read without the store.
#pragma once

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

// The GUID and name of the one pool a definition file holds, parsed under
// the store's rules but without the store (its lock not taken); 0x9c when
// the file holds no single named pool. `name` is allocated.
qx_result vpd_ReadPoolIdentityFromVPD(const qx_char* path, QXGUID* guid, qx_char** name);
