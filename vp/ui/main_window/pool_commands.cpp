// The panel's pool commands: new, edit, delete, explore, optimize, the
// settings and the user's guide.
#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <list>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vpui/event_log/event_log_pane.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/settings/settings_dialog.h"
#include "vpui/shell/item_helpers.h"

#include "vpui/event_log/event_log_pane.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {
namespace {

void ShowError(const wxString& text, const wxString& title = "Error")
{
    ShowMessageBoxAddingDialogAsChildToParent(text, title, wxOK | wxICON_ERROR, nullptr);
}

} // namespace

// The dialog is made with a null pool, since there is none to edit yet. The handle of the new pool
// is read back from the dialog once it ends with wxID_OK.
void MainWindowPanel::OnNewPool()
{
    if (!ServiceIsRunning(true))
        return;
    std::unique_ptr<EditPoolWindow> dialog = m_factory->MakeEditPoolDialog(*this, nullptr);
    // The tests run in this order so that a dialog that was not made is not asked, and one that is
    // not ready is not shown. Any end other than wxID_OK leaves the list, the explorers and the
    // analysis as they were.
    if (!dialog || !dialog->IsOk() || dialog->ShowModal() != wxID_OK)
        return;
    void* pool = dialog->GetHandleToEditedPool();
    // The pool enters the list before SelectPool is called, so that there is a row to select.
    m_poolList->AddPoolToList(pool);
    m_poolList->RefreshList();
    m_poolList->SelectPool(pool);
    RefreshAllExplorers();
    StartAmbiguityAnalysis(pool);
}

// The pool must answer to the service and be neither optimizing nor releasing a member before the
// dialog is made. highlightMember only marks the member selected in the list; the edit itself is
// the same with or without it.
void MainWindowPanel::OnEditPool(bool highlightMember)
{
    void* pool = SelectedPoolForCommand();
    if (pool == nullptr)
        return;
    // All three outputs are null: the call only tests that the service still answers for this
    // pool.
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, nullptr)) {
        ShowError("Error getting pool properties.");
        return;
    }
    // A failed query is logged and does not stop the edit; busy keeps its 0 unless the call wrote
    // to it.
    unsigned busy = 0;
    if (!VP::svc_PoolBusyListQuery(pool, busy))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if the selected pool is being optimized");
    if (busy == 2) {
        ShowError("A member is being released from the selected pool.\nYou cannot edit pools while a release "
                  "operation is in progress.",
                  "Incorrect Command");
        return;
    }
    if (busy == 1) {
        ShowError("The selected pool is being optimized. You cannot edit pools during optimization.",
                  "Incorrect Command");
        return;
    }
    std::unique_ptr<EditPoolWindow> dialog = m_factory->MakeEditPoolDialog(*this, pool);
    if (!dialog)
        return;
    if (highlightMember) {
        // The list answers 4294967295, which is -1 as unsigned, when no member is selected. It is
        // ruled out before the cast to int below, which would hand the dialog a -1.
        const std::uint32_t member = m_poolList->GetSelectedMemberIndex();
        if (member != static_cast<std::uint32_t>(-1))
            dialog->HighlightMember(static_cast<int>(member));
    }
    if (!dialog->IsOk() || dialog->ShowModal() != wxID_OK)
        return;
    m_poolList->RefreshList();
    RefreshAllExplorers();
    // Added members take precedence: an edit that both added and removed some starts an analysis,
    // and only one that just removed members asks for the update. An edit that did neither leaves
    // the analysis alone.
    if (dialog->NewMembersHaveBeenAdded())
        StartAmbiguityAnalysis(dialog->GetHandleToEditedPool());
    else if (dialog->MembersHaveBeenRemoved())
        UpdateAmbiguityAnalysisIfNeeded(m_poolList->GetSelectedPool());
}

void MainWindowPanel::OnDeletePool()
{
    void* pool = SelectedPoolForCommand();
    if (pool == nullptr)
        return;
    wxString name;
    if (!VP::svc_GetPoolName(pool, name)) {
        ShowError("Error deleting pool.");
        return;
    }
    // The box offers Yes and No, yet reports Yes as wxID_OK; any other result keeps the pool.
    if (TalvekMessageBox(nullptr, "Confirm Deletion",
                         wxString::Format("\nAre you sure you want to delete pool %s?", name),
                         wxYES_NO | wxICON_QUESTION) != wxID_OK)
        return;
    // The analysis is stopped first, so that it is not left working on a pool that is being
    // removed.
    StopAmbiguityAnalysis(pool);
    // svc_RemovePool takes the address of a handle, so it gets a copy; pool keeps the value that
    // the list needs below.
    void* removed = pool;
    unsigned result = 0;
    if (!VP::svc_RemovePool(&removed, &result)) {
        ShowError("Error deleting pool.");
        return;
    }
    m_poolList->RemovePoolFromList(pool);
    CloseExplorersOfUnmountedPools();
}

void MainWindowPanel::OnExplorePool()
{
    void* pool = SelectedPoolForCommand();
    if (pool == nullptr)
        return;
    wxString name;
    if (!VP::svc_GetPoolName(pool, name))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of pool %p", pool);
    ExplorerWindow* explorer = m_factory->MakeExplorerWindow(*this, pool);
    if (explorer == nullptr)
        return;
    // The panel handles the close itself, because that is where the explorer leaves m_explorers.
    // Without this the map would keep an entry for a destroyed window.
    explorer->Window()->Bind(wxEVT_CLOSE_WINDOW, &MainWindowPanel::OnExplorerClose, this);
    // The pool is the key, and UnmountPool finds the explorers to close by it.
    m_explorers.emplace(pool, explorer);
}

// The event carries the window and not the pool, so the entry is found by comparing windows.
void MainWindowPanel::OnExplorerClose(wxCloseEvent& event)
{
    auto* window = dynamic_cast<wxWindow*>(event.GetEventObject());
    for (auto entry = m_explorers.begin(); entry != m_explorers.end(); ++entry) {
        if (entry->second->Window() != window)
            continue;
        // The settings are saved while the window still exists, and the entry goes before Destroy.
        // The erase ends the iterator, hence the return straight after. No Skip is called here, as
        // the closing is already complete.
        window->Hide();
        entry->second->SaveSettingsToFile();
        m_explorers.erase(entry);
        window->Destroy();
        return;
    }
    // A window that is not in the map is left to the default close handling.
    event.Skip();
}

void MainWindowPanel::OnOptimizePool()
{
    if (void* pool = SelectedPoolForCommand(); pool != nullptr)
        DoOptimizePool(this, pool);
}

// Returns true only once the optimization window is running and shown; a refusal by the user, a
// failed question or a member conflict gives false with nothing started.
bool MainWindowPanel::DoOptimizePool(wxWindow* parent, void* pool)
{
    if (TalvekMessageBox(
            parent, "Confirm Optimization",
            "Running Optimization procedure may take long time depending on the Policy settings and "
            "the pool contents. It may also produce significant traffic to your pool member file "
            "systems.\n\nDo you want to continue?",
            wxYES_NO | wxICON_QUESTION) != wxID_OK)
        return false;
    wxString name;
    if (!VP::svc_GetPoolName(pool, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the selected pool");
        ShowError("Error detecting pool properties.");
        return false;
    }
    wxString mountPoint;
    if (!VP::svc_GetPoolMountPoint(pool, mountPoint)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the mount point of the selected pool");
        ShowError("Error detecting pool properties.");
        return false;
    }
    std::list<void*> taken;
    // A check that fails is only a warning. The list is cleared so that entries from a half-done
    // check cannot cancel the optimization.
    if (!VP::svc_CheckPoolMembersOwners(pool, taken)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Unable to check if the optimized pool still owns all of its members");
        taken.clear();
    }
    if (!taken.empty()) {
        QX_LOG(
            QX_LOG_CAT_MAIN, QX_LOG_ERROR | QX_LOG_USER,
            "The optimized pool %s contains members that have been added to another pool. Optimization will "
            "be cancelled. Please resolve this conflict.",
            name.utf8_string().c_str());
        ShowError(
            "Some of the members in the optimized pool have been added to another pool. Optimization will "
            "be cancelled, please resolve the conflict before optimizing the pool.");
        return false;
    }
    OptimizationWindow* dialog = m_factory->MakeOptimizationDialog(parent, pool, mountPoint);
    if (dialog == nullptr)
        return false;
    dialog->Run();
    // The window is the key because the close event names the dialog by its window;
    // OnOptimizationDialogClose takes the entry out again.
    m_optimizations.emplace(dialog->Window(), dialog);
    dialog->Window()->Show();
    RefreshAllExplorers();
    RefreshPoolList();
    dialog->Window()->Raise();
    return true;
}

void MainWindowPanel::OnOptimizationDialogClose(wxCommandEvent& event)
{
    RefreshPoolList();
    RefreshAllExplorers();
    // The window serves only as the key; erasing one that has no entry does nothing.
    m_optimizations.erase(dynamic_cast<wxWindow*>(event.GetEventObject()));
}

void MainWindowPanel::CloseOpenOptimizationDialogs(const wxString& poolName)
{
    // A copy: a closing dialog may report back at once.
    const auto open = m_optimizations;
    // An empty name closes all the dialogs; otherwise the first one whose pool has that name is
    // closed and the search ends.
    for (const auto& [window, dialog] : open) {
        if (poolName.empty()) {
            window->Close();
        } else if (dialog->GetPoolName() == poolName) {
            window->Close();
            return;
        }
    }
}

void MainWindowPanel::OnSettings(int page)
{
    std::unique_ptr<SettingsWindow> dialog = m_factory->MakeSettingsDialog(this);
    if (!dialog || MountRunning())
        return;
    // Page 1 opens the dialog at its About page; any other number leaves it where it opens by
    // itself.
    if (page == 1)
        dialog->ShowAboutPage();
    const int result = dialog->ShowModal();
    StorePreserveMountStateChoice(result, dialog->PreserveMountState());
}

void MainWindowPanel::OnHelp()
{
    // The user's guide installed with the program, opened as the desktop user.
    const wxString folder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    // With the program at /opt/talvek/bin/talvek this gives
    // /opt/talvek/bin/../share/doc/talvek/user-guide.html, so the guide is found wherever the
    // whole tree is installed.
    const wxString guide = folder + "/../share/doc/talvek/user-guide.html";
    // A click that opens nothing would otherwise look like one not taken.
    const auto notOpened = [guide] {
        // The lambda holds its own copy of the path, so it can still be called after OnHelp has
        // returned.
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to open the user's guide %s",
               guide.utf8_string().c_str());
        ShowError("Unable to open the Talvek User's Guide.");
    };
    // A missing guide is told at once, without asking the system to open it. The absolute path has
    // the ".." folded away.
    if (!wxFileName::FileExists(guide) || !SystemOpenFile(wxFileName(guide).GetAbsolutePath(), notOpened))
        notOpened();
}

void MainWindowPanel::OnShowLog()
{
    // The handler is called directly with a made-up button event, so the command does the same as
    // the pane's own button.
    wxCommandEvent event(wxEVT_BUTTON, EventLogPane::ID_SHOW_LOG);
    m_eventLog->OnShowLog(event);
}

void MainWindowPanel::StartAmbiguityAnalysis(void* pool)
{
    // An analysis need not be running after this. With one mounted member there is nothing to
    // compare, and the pool's stored status becomes VP_AMBIGUITY_CHECK_NONE_FOUND.
    m_ambiguity->Start(pool);
}

void MainWindowPanel::StopAmbiguityAnalysis(void* pool)
{
    m_ambiguity->Stop(pool);
}

void MainWindowPanel::UpdateAmbiguityAnalysisIfNeeded(void* pool)
{
    m_ambiguity->UpdateIfNeeded(pool);
}

} // namespace VP_UI
