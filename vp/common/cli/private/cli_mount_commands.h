// The handlers of mount, dismount, mountall and dismountall: each asks the
// service and hands the service's result (or the tool's own QX_CODE_UNEXPECTED or QX_CODE_NOT_FOUND)
// back through `result`; the dispatcher prints the outcome.
#pragma once

#include <wx/string.h>

namespace VP_CLI {

bool MountPool(const wxString& name, unsigned& result);
bool DismountPool(const wxString& name, unsigned& result);
// `count`: the pools mounted (dismounted) by this call.
bool MountAllPools(unsigned& result, unsigned& count);
bool DismountAllPools(unsigned& result, unsigned& count);

} // namespace VP_CLI
