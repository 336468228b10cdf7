// The main window's panel: it holds the pool list and carries out every
// pool command of the main window (menus, tools, the list's context menu
// and the keyboard end here). The windows it opens come from the factory.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <map>
#include <memory>

#include "vpui/ambiguity_analyses.h"
#include "vpui/pool_list.h"
#include "vpui/pool_list_owner.h"
#include "vpui/pool_mount_threads.h"
#include "vpui/window_factory.h"

class wxCloseEvent;
class wxKeyEvent;

namespace VP_UI {

class EventLogPane;
class MainWindowFrame;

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

    void OnHelp();
    void OnShowLog();
    // Asks, checks that the pool still owns its members, then opens and
    // starts the pool's optimization dialog. True when it opened.
    bool DoOptimizePool(wxWindow* parent, void* pool);
    // An empty name: every one.
    void CloseOpenOptimizationDialogs(const wxString& poolName);
    bool OptimizationDialogsAreOpen() const { return !m_optimizations.empty(); }

    void RefreshPoolList();
    void RefreshAllExplorers();
    std::size_t GetPoolsCountInPoolList() const;
    void SetPoolListColumnsSize();
    bool UpdatePoolInfoOfAllPoolMembers();

    MainWindowPoolList& PoolList() const { return *m_poolList; }
    PoolMountThreads& MountThreads() { return m_mountThreads; }
    std::size_t ExplorerCount(void* pool) const { return m_explorers.count(pool); }

  private:
    void OnKeyDown(wxKeyEvent& event);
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
    std::map<wxWindow*, OptimizationWindow*> m_optimizations;
    PoolMountThreads m_mountThreads;
    ClientAmbiguityService m_ambiguityService;
    std::unique_ptr<AmbiguityAnalyses> m_ambiguity;
    static constexpr int kAmbiguityTimerId = 6013;
    wxTimer m_ambiguityTimer{this, kAmbiguityTimerId};
};

} // namespace VP_UI
