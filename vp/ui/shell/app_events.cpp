// The program-wide command event types.
#include "vpui/shell/app_events.h"

namespace VP_UI {

wxDEFINE_EVENT(OptimizationDialogCloseEvent, wxCommandEvent);
wxDEFINE_EVENT(ShowUIEvent, wxCommandEvent);
wxDEFINE_EVENT(ShutDownUIEvent, wxCommandEvent);
wxDEFINE_EVENT(RefreshUIEvent, wxCommandEvent);

} // namespace VP_UI
