// What the engine's steps need from the run's thread: whether it has been
// asked to stop, and the item to show. The optimization thread implements
// it; tests use a scripted double.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace VP_OPT {

class SummaryInfo;

class OptimizationThreadBase {
  public:
    virtual ~OptimizationThreadBase() = default;
    // True once the run has been asked to stop.
    virtual bool TestDestroy() = 0;
    // The item being worked on, for the dialog's progress line.
    virtual void NotifyDialogAboutCurrentObject(const wxString& item) = 0;

    // The dialog's side of a run. The defaults are those of a run without a
    // dialog.
    virtual bool IsStartedFromUI() { return false; }
    // Shows the analysis summary and waits: true = go on with the moves.
    virtual bool AskUserToContinueAfterAnalysis(SummaryInfo& /*summary*/) { return true; }
    // Shows the final summary and waits until the dialog releases it.
    virtual void ShowOptimizationReportToUser(SummaryInfo& /*summary*/) {}
    // A stage begins: 1 analysis, 2 moves (with the number of files to
    // move), 3 done.
    virtual void SendOperationUpdate(int /*stage*/, std::uint64_t /*files*/) {}

    // The moving dots of a long step: advanced at most once a second.
    int ProgressCounter = 0;
    std::int64_t ProgressLastSecond = 0;
};

} // namespace VP_OPT
