// What the optimization dialog tells the user when the engine fails.
#pragma once

#include <wx/string.h>

namespace VP_UI {

// The message for an engine return code; `description` is "pool P" or
// "folder F on pool P".
wxString OptimizationErrorMessage(int code, const wxString& poolName, const wxString& description);

} // namespace VP_UI
