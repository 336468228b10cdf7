// The optimization server's pool lookup by exact name, with its log lines
// and results (3 when the lookup failed, 59 when no pool has the name).
#pragma once

#include <wx/string.h>

#include "qx/qx_result.h"
#include "vplib/vp_handles.h"

namespace VP_OPT {

qx_result FindPoolForOptimization(const wxString& poolName, VP_POOL_HANDLE& pool);

} // namespace VP_OPT
