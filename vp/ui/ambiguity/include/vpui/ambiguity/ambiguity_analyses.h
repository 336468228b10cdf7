// The running ambiguity analyses of the main window: one detached worker per
// pool, the map from pool to worker, the stored check statuses and the flag
// that tells the window's timer to refresh. Wx base only; the window binds
// AmbiguityAnalysisCompletedEvent and hands it to OnCompleted.
#pragma once

#include <wx/arrstr.h>
#include <wx/event.h>
#include <wx/thread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vpui/ambiguity/ambiguity_walk.h"

namespace VP_UI {

// Queued by a worker that ended on its own: payload the pool (void*), int the
// new status (1, 2 or 3), string the report path (empty unless 2).
wxDECLARE_EVENT(AmbiguityAnalysisCompletedEvent, wxThreadEvent);

// What the analyses ask of the service; ClientAmbiguityService is the
// client API's. Failures are logged by the implementation.
class AmbiguityService {
  public:
    virtual ~AmbiguityService() = default;
    virtual bool GetPoolName(void* pool, wxString& name) = 0;
    // The mounted members' names and mount points in the pool's order;
    // `skipped` tells whether a member was left out as not mounted.
    virtual bool GetMountedMembers(void* pool, wxArrayString& names, wxArrayString& roots, bool& skipped) = 0;
    virtual bool CountMembers(void* pool, unsigned& count) = 0;
    virtual bool GetStatus(void* pool, unsigned& status, wxString& reportPath) = 0;
    virtual bool SetStatus(void* pool, unsigned status, const wxString& reportPath) = 0;
    // The pool after `*pool` (null: the first); null at the end.
    virtual bool NextPool(void** pool) = 0;
    // The walk a worker runs (GetAmbiguitiesForPaths).
    virtual bool FindAmbiguities(const wxArrayString& names, const wxArrayString& roots,
                                 AmbiguityFindings& findings, wxThread* thread)
    {
        return GetAmbiguitiesForPaths(names, roots, findings, thread);
    }
};

class ClientAmbiguityService final : public AmbiguityService {
  public:
    bool GetPoolName(void* pool, wxString& name) override;
    bool GetMountedMembers(void* pool, wxArrayString& names, wxArrayString& roots, bool& skipped) override;
    bool CountMembers(void* pool, unsigned& count) override;
    bool GetStatus(void* pool, unsigned& status, wxString& reportPath) override;
    bool SetStatus(void* pool, unsigned status, const wxString& reportPath) override;
    bool NextPool(void** pool) override;
};

class AmbiguitiesAnalysisThread;

class AmbiguityAnalyses {
  public:
    // `events` receives the completion events; both outlive the analyses.
    AmbiguityAnalyses(wxEvtHandler& events, AmbiguityService& service);
    // Asks every worker to stop and waits until all have gone.
    ~AmbiguityAnalyses();
    AmbiguityAnalyses(const AmbiguityAnalyses&) = delete;
    AmbiguityAnalyses& operator=(const AmbiguityAnalyses&) = delete;

    // Stops a running analysis of the pool and starts a new one; false when
    // none started (fewer than two mounted members: status 1).
    bool Start(void* pool);
    // Asks the pool's worker to stop and stores status 2 when a report is
    // stored, else 1. True at once when none runs.
    bool Stop(void* pool);
    // Restarts a running analysis; else marks a pool of fewer than two
    // members as status 1.
    bool UpdateIfNeeded(void* pool);
    bool IsInProgress(void* pool) const;
    // Stores a status of 1 to 4, keeping the stored report path.
    bool SetAmbiguityCheckStatus(void* pool, int status);
    // Starts again every pool whose stored status is "in progress".
    void ResumeInterrupted();
    void CancelAll();
    void WaitForAll();
    // Stores a completion event's result (main thread).
    void OnCompleted(const wxThreadEvent& event);
    // Whether a status changed since the last call.
    bool TakeStatusChanged() { return m_statusChanged.exchange(false); }
    // The pools under analysis.
    std::vector<void*> Running() const;

  private:
    friend class AmbiguitiesAnalysisThread;
    // From a worker's destructor: removes the pool's entry only while it
    // still names that worker (a restart may have replaced it).
    void ThreadEnded(void* pool, AmbiguitiesAnalysisThread* thread);

    wxEvtHandler& m_events;
    AmbiguityService& m_service;
    mutable std::mutex m_lock; // the map; never held across a service call
    std::condition_variable m_ended;
    std::map<void*, AmbiguitiesAnalysisThread*> m_threads;
    // Every worker still alive, a replaced one too: the owner outlives them all.
    std::set<AmbiguitiesAnalysisThread*> m_live;
    std::mutex m_statusLock; // a status's read and write as one step
    std::atomic<bool> m_statusChanged{false};
};

// One analysis (detached): walks the members Init found and queues the
// result, unless a stop was asked for.
class AmbiguitiesAnalysisThread : public wxThread {
  public:
    explicit AmbiguitiesAnalysisThread(AmbiguityAnalyses& owner);
    ~AmbiguitiesAnalysisThread() override;

    // Main thread: the pool's name and mounted members. False (status 1
    // stored) with fewer than two mounted members, or on a service failure.
    bool Init(void* pool);

  protected:
    ExitCode Entry() override;

  private:
    AmbiguityAnalyses& m_owner;
    void* m_pool = nullptr;
    wxString m_poolName;
    wxArrayString m_memberNames;
    wxArrayString m_memberRoots;
    AmbiguityFindings m_findings;
};

} // namespace VP_UI
