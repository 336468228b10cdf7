// The command event types the whole program shares: the requests of other
// programs to the main window (show, shut down, refresh) and the
// optimization dialog's word to its parent that it has closed.
#pragma once

#include <wx/event.h>

namespace VP_UI {

wxDECLARE_EVENT(ShowUIEvent, wxCommandEvent);
wxDECLARE_EVENT(ShutDownUIEvent, wxCommandEvent);
wxDECLARE_EVENT(RefreshUIEvent, wxCommandEvent);
// Event object: the closed dialog.
wxDECLARE_EVENT(OptimizationDialogCloseEvent, wxCommandEvent);

} // namespace VP_UI
