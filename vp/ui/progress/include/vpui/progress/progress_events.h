// The six event types that carry a worker's reports to its progress dialog.
// Each is a wxThreadEvent (wx base's event for crossing threads) with id 0,
// created by the sender and queued to the dialog, which then owns it.
#pragma once

#include <wx/event.h>

namespace VP_UI {

wxDECLARE_EVENT(ProcessingItemUpdateEvent, wxThreadEvent); // an animation step
wxDECLARE_EVENT(ProcessedItemUpdateEvent, wxThreadEvent);  // string: last item, int: items since the last
wxDECLARE_EVENT(ProgressUpdateEvent, wxThreadEvent);       // int: progress in thousandths
wxDECLARE_EVENT(OperationChangeEvent, wxThreadEvent);      // string, int total (-1: none), extra long done
wxDECLARE_EVENT(ConfirmationEvent, wxThreadEvent);         // string: title "#" message, int: appearance
wxDECLARE_EVENT(OperationCompleteEvent, wxThreadEvent);    // string: result message, int: result code

} // namespace VP_UI
