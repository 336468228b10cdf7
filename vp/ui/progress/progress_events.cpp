// The six event types of the worker and progress-dialog framework, made
// once at program start in this order.
#include "vpui/progress/progress_events.h"

namespace VP_UI {

wxDEFINE_EVENT(ProcessingItemUpdateEvent, wxThreadEvent);
wxDEFINE_EVENT(ProcessedItemUpdateEvent, wxThreadEvent);
wxDEFINE_EVENT(ProgressUpdateEvent, wxThreadEvent);
wxDEFINE_EVENT(OperationChangeEvent, wxThreadEvent);
wxDEFINE_EVENT(ConfirmationEvent, wxThreadEvent);
wxDEFINE_EVENT(OperationCompleteEvent, wxThreadEvent);

} // namespace VP_UI
