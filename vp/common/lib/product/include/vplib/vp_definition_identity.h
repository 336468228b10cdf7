// Which pool a definition file defines, read without the store and without
// an XML library: the import asks it when the service reports a clash
// without naming the pool.
#pragma once

#include <string>
#include <string_view>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

namespace VP {

// The GUID attribute and the NAME text of the one VOLUME_POOL element in a
// definition document (VOLUME_POOL_DEFINITION / VOLUME_POOL_LIST /
// VOLUME_POOL). False when the bytes are not a well-formed document of that
// shape, carry a DOCTYPE or an entity other than XML's own, or hold no pool,
// more than one, or one without a GUID or a name.
bool ReadPoolIdentity(std::string_view bytes, QXGUID* guid, std::string* name);

} // namespace VP

// The same read from a file (at most VP::kMaxDefinitionSize bytes):
// QX_CODE_INVALID_DEFINITION when the file holds no single named pool.
// `name` is allocated (free with qx_memory_deallocate).
qx_result vpd_ReadPoolIdentityFromVPD(const qx_char* path, QXGUID* guid, qx_char** name);
