// The optimization dialog: runs one optimization of a mounted pool (or of
// one folder of it) on the engine's thread and follows it: the stage, the
// item being processed and the progress, the analysis summary and the final
// report (shown by the summary dialog), the engine's failures, and its own
// end, which it tells its parent with an OptimizationDialogCloseEvent.
#pragma once

#include <wx/dialog.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "vplib/vp_handles.h"
#include "vpopt/vpopt_optimization_thread.h"
#include "vpui/shell/app_events.h"

class wxGauge;
class wxStaticText;

namespace VP_UI {

// Makes the detached engine thread that optimizes `folder` of `pool` and
// reports to `receiver` (with the receiver's window id); the dialog creates
// and runs it. Tests hand in a thread whose run they script.
using OptimizationThreadFactory = std::function<VP_OPT::OptimizationThread*(
    VP_POOL_HANDLE pool, const wxString& folder, wxEvtHandler* receiver, int receiverId)>;
// The engine's own thread.
OptimizationThreadFactory DefaultOptimizationThreadFactory();

class OptimizationDialog : public wxDialog, public VP_OPT::OptimizationThreadHolder {
  public:
    // Reads the pool's name, mount point and busy status and builds the
    // optimization layout, or the error layout when the pool cannot be
    // optimized now. Starts nothing.
    OptimizationDialog(wxWindow* parent, VP_POOL_HANDLE pool, const wxString& folder,
                       OptimizationThreadFactory factory = DefaultOptimizationThreadFactory());
    ~OptimizationDialog() override;

    // Creates and starts the thread and shows the dialog; does nothing after
    // an error layout.
    void Run();
    wxString GetPoolName() const { return m_poolName; }
    // The answer after the analysis: true goes on with the moves.
    void ContinueWithOptimization(bool proceed);
    // Releases the thread that waits while the final report is shown.
    void Signal();
    // Asks the thread to stop and returns once it has let go of this dialog.
    void DeleteOptimizationThread();

    // What the user sees (null in the error layout).
    wxStaticText* GetOperationLabel() const { return m_operationLabel; }
    wxStaticText* GetPercentageLabel() const { return m_percentageLabel; }
    wxStaticText* GetItemLabel() const { return m_itemLabel; }
    wxGauge* GetProgressBar() const { return m_progressBar; }
    bool HasError() const { return m_error; }

  private:
    void MakeOptimizationLayout();
    void MakeErrorLayout(const wxString& message, const wxString& icon);

    // OptimizationThreadHolder: the ending thread, on its own thread.
    void ForgetOptimizationThread(VP_OPT::OptimizationThread* thread) override;
    // Notes when the ending thread has queued its last event here.
    void QueueEvent(wxEvent* event) override;

    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnOperationUpdate(wxThreadEvent& event);
    void OnProcessingItemUpdate(wxThreadEvent& event);
    void OnProgressBarUpdate(wxThreadEvent& event);
    void OnAnalysisReport(wxThreadEvent& event);
    void OnOptimizationReport(wxThreadEvent& event);
    void OnOptimizationError(wxThreadEvent& event);
    void OnOptimizationDone(wxThreadEvent& event);
    void PostClose();
    void SetPercentage(const wxString& text);

    VP_POOL_HANDLE m_pool;
    wxString m_folder;
    bool m_error = false;
    wxString m_poolName;
    wxString m_description;
    wxStaticText* m_operationLabel = nullptr;
    wxStaticText* m_percentageLabel = nullptr;
    wxStaticText* m_itemLabel = nullptr;
    wxGauge* m_progressBar = nullptr;
    OptimizationThreadFactory m_factory;

    // Guards the thread reference; the ending thread clears it and then
    // queues its done event, and a stop waits for both.
    std::mutex m_threadLock;
    std::condition_variable m_threadGone;
    VP_OPT::OptimizationThread* m_thread = nullptr;
    bool m_threadQueuesDone = false;

    int m_progressCount = 0;
    int m_currentStage = 0;
    wxString m_baseOperationText;
    int m_dotCounter = 0;
    bool m_closed = false;
};

} // namespace VP_UI
