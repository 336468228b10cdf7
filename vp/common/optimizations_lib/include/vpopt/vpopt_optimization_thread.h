// The optimization of one pool on its own thread: the busy-list mark and its
// heartbeat, the progress events to a receiver, the two waits for the
// receiver's answer, and CreateOptimizationThreadForPool for the server.
// Defined in optimization_thread.cpp, thread_events.cpp and
// create_optimization_thread.cpp.
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qx/qx_periodic_thread.h"
#include "vplib/vp_busy_mark_heartbeat.h"
#include "vplib/vp_handles.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_types.h"

namespace VP_OPT {

class OptimizationServer;
class OptimizationThread;
class ThreadServices;

// The seven event types, made once at program start in this order. Every
// event is a wxThreadEvent (wx base's event for crossing threads; the engine
// links no GUI library) with id 0 queued to the receiver; the summaries
// travel as the payload, a SummaryInfo*.
wxDECLARE_EVENT(OperationUpdateEvent, wxThreadEvent);      // int stage; extra long files (stage 2)
wxDECLARE_EVENT(ProcessingItemUpdateEvent, wxThreadEvent); // every 6th dispatcher tick
wxDECLARE_EVENT(ProgressBarUpdateEvent, wxThreadEvent);    // string last item; int items since last
wxDECLARE_EVENT(AnalysisReportEvent, wxThreadEvent);       // payload SummaryInfo*, until answered
wxDECLARE_EVENT(OptimizationReportEvent, wxThreadEvent);   // payload SummaryInfo*, until released
wxDECLARE_EVENT(OptimizationErrorEvent, wxThreadEvent);    // int the return code (above 2)
wxDECLARE_EVENT(OptimizationDoneEvent, wxThreadEvent);     // the thread object is going away

// What a receiver that keeps a pointer to its running thread implements. The
// thread's destructor calls it (before the done event, while everything of
// the thread is still alive); the receiver drops its pointer under the same
// lock it holds whenever it calls the thread, so no call reaches a freed
// thread.
class OptimizationThreadHolder {
  public:
    virtual ~OptimizationThreadHolder() = default;
    virtual void ForgetOptimizationThread(OptimizationThread* thread) = 0;
};

class OptimizationThread : public wxThread, public OptimizationThreadBase {
  public:
    enum OptimizationStage { STAGE_ANALYSIS = 1, STAGE_OPTIMIZATION = 2, STAGE_DONE = 3 };

    // Checks the pool, marks it busy and starts the heartbeat and (with a
    // receiver) the update dispatching. Never throws; the outcome shows in
    // IsBeingOptimized, IsBeingReleased and in Entry. `dialog` may be null;
    // when it is also an OptimizationThreadHolder it is told of the end.
    OptimizationThread(wxThreadKind kind, VP_POOL_HANDLE pool, const wxString& rootPath, wxEvtHandler* dialog,
                       int dialogId, OptimizationServer* server);
    ~OptimizationThread() override;

    OptimizationThread(const OptimizationThread&) = delete;
    OptimizationThread& operator=(const OptimizationThread&) = delete;

    VP_POOL_HANDLE GetOptimizedPool() const { return m_pool; }
    bool IsBeingOptimized() const { return m_beingOptimized; }
    bool IsBeingReleased() const { return m_beingReleased; }

    // The stop flag shared with whoever started the run: setting it stops
    // the run at its next check, even after this object is gone.
    std::shared_ptr<std::atomic<bool>> GetStopRequest() const { return m_stopRequest; }
    // Sets the stop flag and wakes the waits and companions at once.
    void RequestStop();

    // The receiver's answer after the analysis (true = go on with the
    // moves): sets it and wakes the waiting thread under the answer mutex.
    void ContinueWithOptimization(bool proceed);
    // Releases the thread that shows the final summary.
    void ReleaseOptimizationReport();

    // OptimizationThreadBase
    bool TestDestroy() override;
    void NotifyDialogAboutCurrentObject(const wxString& item) override;
    bool IsStartedFromUI() override { return m_dialog != nullptr; }
    bool AskUserToContinueAfterAnalysis(SummaryInfo& summary) override;
    void ShowOptimizationReportToUser(SummaryInfo& summary) override;
    void SendOperationUpdate(int stage, std::uint64_t files) override;

    void NotifyDialogAboutOperation(OptimizationStage stage, long files);
    // Copies the current item out and hands over the count since the last
    // call, resetting it.
    void GetProcessedItemsInfo(wxString& item, int& count);
    void SendUpdateObjectEventToDialog(const wxString& item, int count);
    void SendUpdateEventToDialogForProcessingItem();

    // The same with the service calls and the run given: a receiver's tests
    // script the run behind a real thread.
    OptimizationThread(wxThreadKind kind, VP_POOL_HANDLE pool, const wxString& rootPath, wxEvtHandler* dialog,
                       int dialogId, OptimizationServer* server, std::shared_ptr<ThreadServices> services);

  protected:
    ExitCode Entry() override;
    // Wakes the answer waits without an answer (what a spurious wake-up
    // looks like to them); answers how often they had gone to sleep by then.
    int SignalAnswerCondition();
    int AnswerWaitCount();

  private:
    void Construct();
    void AddProcessedItem(const wxString& item);
    bool InitializeUpdateEventsDispatching();
    bool InitializeOptimizationHeartbeat();
    void DeinitializeUpdateEventsDispatching();
    void DeinitializeOptimizationHeartbeat();
    bool StopRequested() const;
    void WaitForReceiver(const bool& done);
    void Queue(const wxEventType& type, int value, long extra, const wxString& text, SummaryInfo* summary);
    wxString PoolNameForLog();

    std::shared_ptr<ThreadServices> m_services;
    std::shared_ptr<std::atomic<bool>> m_stopRequest;

    // The receiver's answers: `m_answered` / `m_released` tell a real
    // answer from a spurious wake-up.
    wxMutex m_answerMutex;
    wxCondition m_answerCondition;
    bool m_answer = true;
    bool m_answered = false;
    bool m_released = false;
    int m_answerWaits = 0;

    VP_POOL_HANDLE m_pool;
    bool m_beingOptimized = false;
    bool m_beingReleased = false;
    bool m_addedToBusyList = false;
    bool m_proceed = true;
    wxString m_rootPath;
    wxEvtHandler* m_dialog;
    int m_dialogId;
    OptimizationServer* m_server;

    talvek::qx::threads::DispatcherSlot m_dispatcher;

    std::mutex m_itemMutex;
    wxString m_currentItem;
    int m_processedCount = 0;

    std::unique_ptr<VP::BusyMarkHeartbeat> m_heartbeat;
};

// A thread for the server's StartOptimization: the whole pool at its mount
// point, no receiver. The native thread is created, not run: the caller
// checks IsBeingOptimized and IsBeingReleased first. Null on failure.
OptimizationThread* CreateOptimizationThreadForPool(wxThreadKind kind, VP_POOL_HANDLE pool,
                                                    OptimizationServer* server);

} // namespace VP_OPT
