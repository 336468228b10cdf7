// The main window panel: layout, keyboard, guards and the refreshes.
#include "vpui/main_window/main_window_panel.h"

#include <wx/dialog.h>
#include <wx/sizer.h>

#include <set>
#include <vector>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vpui/event_log/event_log_pane.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/pool_mount/pool_mount_thread.h"
#include "vpui/shell/app_events.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Runs the body of the main window: the pool list above the event log, the shortcut keys, the
// timed status updates and the upkeep of the explorer windows. Tools, menu items and keys end in
// the same command methods here, while OnPoolSelected hands the selection to the frame, which sets
// the command states that OnKeyDown reads back. The refresh and closing methods share m_explorers;
// an explorer busy with a modal dialog is left for a later pass, which the frame starts when a
// dialog's loop ends. The destructor must stop timers and wait for threads while the child windows
// still exist.
MainWindowPanel::MainWindowPanel(MainWindowFrame* frame, int minWidth, std::unique_ptr<WindowFactory> factory)
    : wxPanel(frame, kMainWindowPanelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_frame(frame), m_factory(std::move(factory))
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_poolList = new MainWindowPoolList(this, *this);
    column->Add(m_poolList, 1, wxEXPAND);
    column->AddSpacer(2);
    // Analyses the program's last run left unfinished start again.
    m_ambiguity = std::make_unique<AmbiguityAnalyses>(*this, m_ambiguityService);
    // Both handlers are bound before analyses are resumed and the timer starts, so that an early
    // completion or tick finds its handler.
    Bind(AmbiguityAnalysisCompletedEvent, &MainWindowPanel::OnAmbiguityAnalysisCompleted, this);
    Bind(wxEVT_TIMER, &MainWindowPanel::OnCheckAmbiguityStatusUpdate, this, kAmbiguityTimerId);
    m_ambiguity->ResumeInterrupted();
    m_ambiguityTimer.Start(800);

    m_eventLog = new EventLogPane(this);
    // Proportion 0 keeps the log at its own height; the list, added with 1, takes the rest. The
    // minimum height stays open (-1) because the frame may set one later for its 4 : 3 rule.
    column->Add(m_eventLog, 0, wxEXPAND);
    column->AddSpacer(16);
    SetSizer(column);
    SetMinSize(wxSize(minWidth, -1));
    m_eventLog->Start();

    Bind(OptimizationDialogCloseEvent, &MainWindowPanel::OnOptimizationDialogClose, this);
    Bind(ConfirmMountEvent, &MainWindowPanel::OnConfirmMount, this);
    Bind(MountFinishedEvent, &MainWindowPanel::OnMountFinished, this);
    Bind(wxEVT_TIMER, &MainWindowPanel::OnMountingStatusMessageUpdate, this, kMountTimerId);
    // Key events do not travel up to the parent window, so the children are connected too. This
    // comes last, once the list and the log exist.
    ConnectChildrenToKeyDownEvent(this, wxKeyEventHandler(MainWindowPanel::OnKeyDown), this);
}

MainWindowPanel::~MainWindowPanel()
{
    // The watcher posts to the pane: it ends first.
    m_eventLog->StopLogNotificationThread();
    // The tick handler uses the analyses and the list, so the timer stops before either is taken
    // down. The waits keep threads started for this panel from outliving it.
    m_ambiguityTimer.Stop();
    CancelAmbiguityAnalysisThreads();
    WaitForAmbiguityAnalysisThreadsToExit();
    m_mountTimer.Stop();
    // A worker waiting for an answer nobody will give is told No (its
    // question may be queued or on screen), so the wait below ends.
    m_mountThreads.AbandonQuestions();
    WaitForPoolMountThreadsToExit();
}

void MainWindowPanel::OnAmbiguityAnalysisCompleted(wxThreadEvent& event)
{
    m_ambiguity->OnCompleted(event);
}

void MainWindowPanel::OnCheckAmbiguityStatusUpdate(wxTimerEvent&)
{
    // The whole list is refreshed only after a status change; the animation of running analyses is
    // updated at every tick.
    if (m_ambiguity->TakeStatusChanged())
        RefreshPoolList();
    // The pools are taken under the map's lock; the list's service calls
    // run without it.
    for (void* pool : m_ambiguity->Running())
        m_poolList->UpdateCheckAmbiguityAnimation(pool);
}

void MainWindowPanel::OnKeyDown(wxKeyEvent& event)
{
    // F5 is tested before the modifiers, so it works with or without them and whatever the
    // commands' states are.
    if (event.GetKeyCode() == WXK_F5) {
        RefreshPoolList();
        return;
    }
    // Alt or Ctrl (Ctrl in place of the Command key).
    if ((event.GetModifiers() & (wxMOD_ALT | wxMOD_CONTROL)) == 0) {
        event.Skip();
        return;
    }
    using Tool = MainWindowToolBar::ToolId;
    // The tool's state decides whether a key may act, so keys follow what the frame last set for
    // the selection. The key of a disabled command is still used up: its case ends without Skip.
    const auto enabled = [this](Tool tool) { return m_frame->GetCommandEnabledState(tool); };
    switch (event.GetKeyCode()) {
    case 'D':
        if (enabled(Tool::kDelete))
            OnDeletePool();
        break;
    case 'E':
        if (enabled(Tool::kEdit))
            OnEditPool(false);
        break;
    case 'G':
        // The log has a menu item but no tool, so there is no state to ask for.
        OnShowLog();
        break;
    case 'H':
        if (enabled(Tool::kHelp))
            OnHelp();
        break;
    case 'I':
        if (enabled(Tool::kImport))
            OnImportPool();
        break;
    case 'L':
        if (enabled(Tool::kExplore))
            OnExplorePool();
        break;
    case 'M':
        if (enabled(Tool::kMount))
            OnMountPool();
        break;
    case 'N':
        if (enabled(Tool::kNew))
            OnNewPool();
        break;
    case 'S':
        if (enabled(Tool::kSettings))
            OnSettings(0);
        break;
    case 'X':
        if (enabled(Tool::kExport))
            OnExportPool();
        break;
    default:
        event.Skip();
        break;
    }
}

bool MainWindowPanel::ServiceAndNotBusy()
{
    return ServiceIsRunning(true) && !MountRunning();
}

// Null has three causes: the service check failed, a mount is running, or nothing is selected.
// Only the last shows a message from here, and the caller cannot tell them apart.
void* MainWindowPanel::SelectedPoolForCommand()
{
    if (!ServiceAndNotBusy())
        return nullptr;
    void* pool = m_poolList->GetSelectedPool();
    if (pool == nullptr)
        ShowMessageBoxAddingDialogAsChildToParent("No pool selected.", "Error", wxOK | wxICON_ERROR, nullptr);
    return pool;
}

void MainWindowPanel::OnPoolSelected(void* pool)
{
    m_frame->OnPoolSelected(pool);
}

void MainWindowPanel::RefreshPoolList()
{
    if (ServiceIsRunning(true))
        m_poolList->RefreshList();
}

void MainWindowPanel::RefreshAllExplorers()
{
    // Closing comes first so that explorers of vanished pools are not refreshed. Those kept open
    // by a modal dialog are still in the map and are refreshed with the others.
    CloseExplorersOfUnmountedPools();
    for (auto& [pool, explorer] : m_explorers)
        explorer->RefreshPoolExplorer();
}

namespace {

// A dialog of the window inside its modal loop: the window's own code waits
// beneath that loop.
bool RunsAModalLoop(const wxWindow* window)
{
    // Searches children at any depth, since a dialog may belong to a nested panel or to another
    // dialog. The window itself is not tested.
    for (const wxWindow* child : window->GetChildren()) {
        const auto* dialog = dynamic_cast<const wxDialog*>(child);
        if ((dialog != nullptr && dialog->IsModal()) || RunsAModalLoop(child))
            return true;
    }
    return false;
}

} // namespace

void MainWindowPanel::CloseExplorersOfUnmountedPools()
{
    // Set again below if a window has to wait. The frame reads it when a modal loop ends and then
    // calls this method once more.
    m_explorersAwaitClosing = false;
    if (m_explorers.empty())
        return;
    std::set<void*> pools;
    // The walk starts from null, passes each handle back to get the next one, and ends when null
    // comes back.
    for (void* pool = nullptr;;) {
        void* previous = pool;
        if (!VP::svc_GetPool(&pool)) {
            // Which pools are gone is not known: every explorer stays.
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool after %p", previous);
            return;
        }
        if (pool == nullptr)
            break;
        pools.insert(pool);
    }
    // A pool whose state cannot be read keeps its explorers.
    const auto unmounted = [](void* pool) {
        unsigned status = VP_POOL_MOUNTED;
        if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stats of explored pool %p", pool);
            return false;
        }
        return status == VP_POOL_NOT_MOUNTED;
    };
    // A closing window drops its entry from m_explorers, which would upset a loop over that map:
    // the windows are gathered first and closed afterwards.
    std::vector<wxWindow*> gone;
    for (auto& [pool, explorer] : m_explorers) {
        // The order matters: stats are asked only for pools the walk has just listed. A pool
        // missing from the walk counts as gone without a query.
        if (pools.count(pool) != 0 && !unmounted(pool))
            continue;
        if (RunsAModalLoop(explorer->Window()))
            m_explorersAwaitClosing = true;
        else
            gone.push_back(explorer->Window());
    }
    // Each close handler saves the settings, forgets and destroys its window.
    for (wxWindow* window : gone)
        window->Close(true);
}

std::size_t MainWindowPanel::GetPoolsCountInPoolList() const
{
    return m_poolList->Model().PoolCount();
}

void MainWindowPanel::SetPoolListColumnsSize()
{
    m_poolList->SetColumnsSize();
}

// A failed pool walk ends the method at once with false, as there is no next handle to go on from.
// A failed update or member walk only makes the final result false, and the other pools are still
// handled. Members without a mount point, or whose mount point cannot be read, are passed over
// without changing the result.
bool MainWindowPanel::UpdatePoolInfoOfAllPoolMembers()
{
    bool ok = true;
    void* pool = nullptr;
    for (;;) {
        void* previous = pool;
        if (!VP::svc_GetPool(&pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool after %p", previous);
            return false;
        }
        if (pool == nullptr)
            return ok;
        VP::PoolMembers members(pool);
        for (void* member : members) {
            wxString mountPoint;
            if (!VP::svc_GetVolumeMountPoint(member, mountPoint)) {
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the mount point of volume %p", member);
                mountPoint.clear();
            }
            unsigned result = 0;
            if (!mountPoint.empty() && !VP::svc_UpdatePoolInfoForMember(member, &result)) {
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to update the pool info of volume %p(%s)",
                       member, mountPoint.utf8_string().c_str());
                ok = false;
            }
        }
        // The range loop just ends when the member walk breaks off, so the failure has to be asked
        // for afterwards; otherwise a half-visited pool would count as done.
        if (members.Failed()) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volume after %p in pool %p",
                   members.FailedAfter(), pool);
            ok = false;
        }
    }
}

} // namespace VP_UI
