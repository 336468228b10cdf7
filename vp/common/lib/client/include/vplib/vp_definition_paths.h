// Where the service keeps a pool's definition file.
#pragma once

#include <wx/string.h>

#include "qx/qx_guid.h"

namespace VP {

// The service's definition folder, the GUID's text and ".vpd"; also for a
// pool not loaded (svc_GetVPDPathForPool asks for a loaded pool's GUID).
bool svc_GetVPDPathForGUID(const QXGUID& guid, wxString& path);

} // namespace VP
