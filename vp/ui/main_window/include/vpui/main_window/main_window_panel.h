// The main window's panel: it holds the pool list and carries out every
// pool command of the main window (menus, tools, the list's context menu
// and the keyboard end here). The windows it opens come from the factory.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <map>
#include <memory>

#include "vpui/ambiguity/ambiguity_analyses.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/pool_list/pool_list.h"
#include "vpui/pool_list/pool_list_owner.h"
#include "vpui/pool_mount/pool_mount_loops.h"
#include "vpui/pool_mount/pool_mount_threads.h"

class wxCloseEvent;
class wxKeyEvent;

namespace VP_UI {

class EventLogPane;
class MainWindowFrame;
class MountEvent;

class MainWindowPanel : public wxPanel, public PoolListOwner {
  public:
    // `minWidth`: the panel is never narrower than the toolbar.
    MainWindowPanel(MainWindowFrame* frame, int minWidth, std::unique_ptr<WindowFactory> factory);
    ~MainWindowPanel() override;

    // The pool list's commands.
    void OnPoolSelected(void* pool) override;
    void OnNewPool() override;
    void OnImportPool() override;
    void OnSettings(int page) override;
    void OnMountPool() override;
    void OnEditPool(bool highlightMember) override;
    void OnDeletePool() override;
    void OnExportPool() override;
    void OnExplorePool() override;
    void OnOptimizePool() override;
    void StartAmbiguityAnalysis(void* pool) override;
    void StopAmbiguityAnalysis(void* pool) override;
    void UpdateAmbiguityAnalysisIfNeeded(void* pool) override;

    // The ambiguity analyses (one worker per pool) and their stored statuses.
    bool IsAmbiguityAnalysisInProgress(void* pool) const { return m_ambiguity->IsInProgress(pool); }
    bool SetAmbiguityCheckStatus(void* pool, int status)
    {
        return m_ambiguity->SetAmbiguityCheckStatus(pool, status);
    }
    void CancelAmbiguityAnalysisThreads() { m_ambiguity->CancelAll(); }
    void WaitForAmbiguityAnalysisThreadsToExit() { m_ambiguity->WaitForAll(); }

    // Mounting and dismounting run on a worker (one at a time); true when it
    // started. UnmountPool first closes the pool's explorers.
    bool MountPool(void* pool);
    bool UnmountPool(void* pool);
    // False when the preferred mount point is set and neither valid nor free.
    bool PoolMountLocationIsValid(void* pool);
    void WaitForPoolMountThreadToExit(void* pool) { m_mountThreads.WaitUntilGone(pool); }
    void WaitForPoolMountThreadsToExit() { m_mountThreads.WaitUntilEmpty(); }
    // A mount or dismount runs until its end was shown: its worker is gone
    // from the map before its outcome, still queued, reaches the panel.
    bool MountRunning() const { return !m_mountThreads.Empty() || !m_mountAnimations.empty(); }

    // What the import found the chosen file would collide with.
    struct ImportConflicts {
        qx_result result = 0;
        void* sameNamePool = nullptr;
        void* sameGuidPool = nullptr;
        wxString targetPath;
    };
    bool TestPoolDefForImport(const wxString& source, ImportConflicts& conflicts);
    // The import's steps after the file was chosen.
    void ImportPoolDefinition(const wxString& source);

    void OnHelp();
    void OnShowLog();
    // Asks, checks that the pool still owns its members, then opens and
    // starts the pool's optimization dialog. True when it opened.
    bool DoOptimizePool(wxWindow* parent, void* pool);
    // An empty name: every one.
    void CloseOpenOptimizationDialogs(const wxString& poolName);
    bool OptimizationDialogsAreOpen() const { return !m_optimizations.empty(); }

    void RefreshPoolList();
    // Closes the explorers of unmounted pools first.
    void RefreshAllExplorers();
    // An explorer whose pool the service no longer holds, or holds not
    // mounted (removed or dismounted by another program), closes, as before
    // the main window's own dismount; one whose dialog is inside its modal
    // loop closes once a modal loop has returned (it shows its pool not
    // mounted until then).
    void CloseExplorersOfUnmountedPools();
    bool ExplorersAwaitClosing() const { return m_explorersAwaitClosing; }
    std::size_t GetPoolsCountInPoolList() const;
    void SetPoolListColumnsSize();
    bool UpdatePoolInfoOfAllPoolMembers();

    MainWindowPoolList& PoolList() const { return *m_poolList; }
    PoolMountThreads& MountThreads() { return m_mountThreads; }
    std::size_t ExplorerCount(void* pool) const { return m_explorers.count(pool); }

  private:
    void OnKeyDown(wxKeyEvent& event);
    bool StartMountThread(void* pool, MountOperation operation);
    void OnConfirmMount(MountEvent& event);
    void OnMountFinished(MountEvent& event);
    // Every 500 ms while a mount or dismount runs: the Status column's dots.
    void OnMountingStatusMessageUpdate(wxTimerEvent& event);

    void OnOptimizationDialogClose(wxCommandEvent& event);
    void OnExplorerClose(wxCloseEvent& event);
    void OnAmbiguityAnalysisCompleted(wxThreadEvent& event);
    // Every 800 ms: a refresh after a status changed, and the animation of
    // the pools under analysis.
    void OnCheckAmbiguityStatusUpdate(wxTimerEvent& event);
    // The guards of a command: the service answers (with its own message),
    // no mount or dismount runs (silently), a pool is selected (else an
    // error box). Null when a guard stops the command.
    void* SelectedPoolForCommand();
    bool ServiceAndNotBusy();

    MainWindowFrame* m_frame;
    std::unique_ptr<WindowFactory> m_factory;
    MainWindowPoolList* m_poolList = nullptr;
    // The newest events and the Show Log button, below the list.
    EventLogPane* m_eventLog = nullptr;
    std::multimap<void*, ExplorerWindow*> m_explorers;
    bool m_explorersAwaitClosing = false;
    std::map<wxWindow*, OptimizationWindow*> m_optimizations;
    PoolMountThreads m_mountThreads;
    ClientAmbiguityService m_ambiguityService;
    std::unique_ptr<AmbiguityAnalyses> m_ambiguity;
    static constexpr int kAmbiguityTimerId = 6013;
    wxTimer m_ambiguityTimer{this, kAmbiguityTimerId};
    // The animation of the running mount or dismount, on the main thread:
    // its operation and step.
    struct MountAnimation {
        MountOperation operation = MountOperation::kMount;
        int counter = 0;
    };
    std::map<void*, MountAnimation> m_mountAnimations;
    static constexpr int kMountTimerId = 6014;
    wxTimer m_mountTimer{this, kMountTimerId};
};

} // namespace VP_UI
