// The optimization thread's event types. Defined in one file so that they
// are made at program start in this order.
#include "vpopt/vpopt_optimization_thread.h"

namespace VP_OPT {

wxDEFINE_EVENT(OperationUpdateEvent, wxThreadEvent);
wxDEFINE_EVENT(ProcessingItemUpdateEvent, wxThreadEvent);
wxDEFINE_EVENT(ProgressBarUpdateEvent, wxThreadEvent);
wxDEFINE_EVENT(AnalysisReportEvent, wxThreadEvent);
wxDEFINE_EVENT(OptimizationReportEvent, wxThreadEvent);
wxDEFINE_EVENT(OptimizationErrorEvent, wxThreadEvent);
wxDEFINE_EVENT(OptimizationDoneEvent, wxThreadEvent);

} // namespace VP_OPT
