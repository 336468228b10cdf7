// The optimization thread's event types. Defined in one file so that they
// are made at program start in this order.
#include "vpopt/vpopt_optimization_thread.h"

namespace VP_OPT {

wxDEFINE_EVENT(OperationUpdateEvent, wxCommandEvent);
wxDEFINE_EVENT(ProcessingItemUpdateEvent, wxCommandEvent);
wxDEFINE_EVENT(ProgressBarUpdateEvent, wxCommandEvent);
wxDEFINE_EVENT(AnalysisReportEvent, wxCommandEvent);
wxDEFINE_EVENT(OptimizationReportEvent, wxCommandEvent);
wxDEFINE_EVENT(OptimizationErrorEvent, wxCommandEvent);
wxDEFINE_EVENT(OptimizationDoneEvent, wxCommandEvent);

} // namespace VP_OPT
