// The explorer window's client area: the panes and their splitter, the
// keys, the tools following the selection, the checks before Move To and
// Delete, the pool's figures in the status bar, and resizing.
#include <algorithm>
#include <utility>

#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "private/delete_progress_dialog.h"
#include "private/folder_stats_dialog.h"
#include "private/move_to_dialog.h"
#include "private/move_to_progress_dialog.h"
#include "private/move_to_thread.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/pool_list/pool_list_texts.h"
#include "vpui/shell/app_events.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

// A pool path without the slashes it may end with ("/" stays).
wxString WithoutTrailingSlash(wxString path)
{
    // Each round drops one slash, so "/mnt/a//" becomes "/mnt/a" after two. The length test leaves
    // "/" whole and returns an empty path as it came.
    while (path.length() > 1 && path.EndsWith("/"))
        path.RemoveLast();
    return path;
}

} // namespace

// The frame must have made its tool bar before this runs, because the first step and later
// selection changes reach it through m_frame->Tools(). The final sash, the focus and the size
// handler come later from the frame's own constructor.
PoolExplorerPanel::PoolExplorerPanel(PoolExplorerFrame* frame, void* pool)
    : wxPanel(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_frame(frame), m_pool(pool)
{
    OnNoItemSelected();
    m_splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "splitter");
    // Both panes get the address of the same m_shown that is later handed to the delete, the move
    // and the PoolOperationGuard.
    m_members = new VolumesPanel(m_splitter, *this, pool, &m_shown);
    m_explore = new ExplorePanel(m_splitter, *this, pool, &m_shown);
    m_explore->RefreshExplorer();

    const int membersHeight = m_members->CalcPanelHeight();
    // The members pane never below its own height; the file area, which
    // takes every size change, down to half that in a window at its least
    // height, which cannot hold both at their own.
    m_membersLeast = membersHeight;
    // The splitter has a single minimum for both panes, so half the members height is all it can
    // enforce here. The full m_membersLeast is kept by the drag handler and by
    // KeepMembersHeight().
    m_splitter->SetMinimumPaneSize(membersHeight / 2);
    // Gravity 1.0 gives the whole of a height change to the upper pane.
    m_splitter->SetSashGravity(1.0);
    // The sash position is the height of the upper pane, hence the best height less what the
    // members pane needs.
    m_splitter->SplitHorizontally(m_explore, m_members,
                                  m_splitter->GetBestSize().GetHeight() - membersHeight);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_splitter, 1, wxEXPAND);
    SetSizerAndFit(sizer);
    // A sash the user drags sets the height the members pane keeps (the
    // splitter tells its own moves as changed too, but only a drag as
    // changing first); never below the members pane's own height.
    m_splitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGING, [this](wxSplitterEvent& event) {
        // The lowest position that still leaves the members pane its least height. With a client
        // height of 600, a sash of 5 and a least of 200 it is 395, so a drag to 450 is held at
        // 395. In a window too short for that, the limit stops at 0 instead of going negative.
        const int lowest =
            m_splitter->GetClientSize().GetHeight() - m_splitter->GetSashSize() - m_membersLeast;
        event.SetSashPosition(std::min(event.GetSashPosition(), std::max(lowest, 0)));
        m_dragged = true;
    });
    m_splitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGED, [this](wxSplitterEvent& event) {
        event.Skip();
        // Reads and clears the flag in one step, so a later move made by the splitter itself is
        // not taken for a drag.
        if (!std::exchange(m_dragged, false))
            return;
        // -1 ends the rule of the sash set by SetMembersSash(). Otherwise KeepMembersHeight()
        // would compute the height from that old position again and undo the drag.
        m_setSash = -1;
        m_membersHeight =
            m_splitter->GetClientSize().GetHeight() - m_splitter->GetSashSize() - event.GetSashPosition();
    });
    ConnectChildrenToKeyDownEvent(this, wxKeyEventHandler(PoolExplorerPanel::OnKeyDown), this);

    Bind(ExplorerDialogClosedEvent, &PoolExplorerPanel::OnExplorerDialogClosed, this);
    Bind(OptimizationDialogCloseEvent, &PoolExplorerPanel::OnOptimizationDialogClosed, this);
    Bind(wxEVT_IDLE, &PoolExplorerPanel::OnIdle, this);
}

void PoolExplorerPanel::ConnectFocusEventHandlers()
{
    // Only places the first focus. The frame calls this once its window is shown.
    m_explore->SetInitialFocus();
}

// Sets the three tools from the selection. Statistics follows singleFolder alone, Delete needs a
// selection known not to hold the root, and Move To needs that and two online members. The keys
// and the frame's commands then go by the state of these buttons.
void PoolExplorerPanel::OnItemSelected(bool singleFolder)
{
    ExplorerToolBar* tools = m_frame->Tools();
    unsigned online = 0;
    // A failed count is set back to 0, which turns Move To off.
    if (!VP::svc_GetNumberOfOnlineMembersInPool(m_pool, online))
        online = 0;
    // Fail closed: a mount point or a selection that cannot be read may be
    // the root, and deleting the root would empty every member.
    bool rootOrUnknown = true;
    wxString mountPoint;
    if (!VP::svc_GetPoolMountPoint(m_pool, mountPoint) || mountPoint.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the pool's mount point");
    } else {
        const wxArrayString paths = m_explore->GetPathsOfSelectedItems();
        rootOrUnknown = paths.empty();
        // Both sides lose their trailing slashes before the comparison, so "/mnt/pool/" and
        // "/mnt/pool" match. One root or one empty path among many selected items is enough to
        // block the whole selection.
        const wxString root = WithoutTrailingSlash(mountPoint);
        for (const wxString& path : paths)
            if (path.empty() || WithoutTrailingSlash(path) == root)
                rootOrUnknown = true;
    }
    if (singleFolder)
        tools->EnableStatisticsButton();
    else
        tools->DisableStatisticsButton();
    // With a single online member there is nowhere to move to: an ordinary file can then be
    // deleted but not moved.
    if (online >= 2 && !rootOrUnknown)
        tools->EnableMoveButton();
    else
        tools->DisableMoveButton();
    if (!rootOrUnknown)
        tools->EnableDeleteButton();
    else
        tools->DisableDeleteButton();
}

void PoolExplorerPanel::OnNoItemSelected()
{
    ExplorerToolBar* tools = m_frame->Tools();
    tools->DisableStatisticsButton();
    tools->DisableMoveButton();
    tools->DisableDeleteButton();
}

// Also called directly by the frame's RefreshPoolExplorer() with a made-up F5 event, so the F5
// branch must not rely on anything but the key code.
void PoolExplorerPanel::OnKeyDown(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    // True if Ctrl or Alt is among the modifiers, so Ctrl+Shift+M still moves, whereas closing
    // with W asks for Ctrl and nothing else.
    const bool command = (modifiers & (wxMOD_CONTROL | wxMOD_ALT)) != 0;
    ExplorerToolBar* tools = m_frame->Tools();
    if (key == WXK_ESCAPE || (key == 'W' && modifiers == wxMOD_CONTROL)) {
        // Forced, so a close handler cannot veto it.
        m_frame->Close(true);
    } else if (key == WXK_DELETE || key == WXK_NUMPAD_DELETE || key == WXK_NUMPAD_DECIMAL) {
        // The button is tested here as well as in the frame: a key pressed while the tool is off
        // does nothing, where the frame's command would show a message.
        if (tools->DeleteButtonIsEnabled())
            m_frame->OnDelete();
    } else if (key == WXK_F5) {
        m_frame->SetExplorerTitle();
        // The members pane is refreshed before RefreshPoolStats(), which takes the total and free
        // bytes from that pane.
        RefreshPoolMembersStats();
        RefreshDisplayedFiles();
        RefreshPoolStats();
    } else if (key == 'M' && command) {
        if (tools->MoveButtonIsEnabled())
            m_frame->OnMove();
    } else if (key == 'S' && command) {
        if (tools->StatisticsButtonIsEnabled())
            m_frame->OnStatistics();
    } else {
        // Other keys go on to the focused control. Without this, typing and arrow keys would stop
        // working in the panes.
        event.Skip();
    }
}

void PoolExplorerPanel::RefreshPoolMembersStats()
{
    m_members->RefreshVolumesStats();
}

void PoolExplorerPanel::RefreshDisplayedFiles()
{
    m_explore->RefreshExplorer();
}

void PoolExplorerPanel::RefreshPoolStats()
{
    wxString name;
    if (!VP::svc_GetPoolName(m_pool, name)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the explored pool");
        name = "Error getting pool name";
    }
    bool consistent = false;
    if (!VP::svc_IsPoolConsistent(m_pool, consistent)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if the explored pool is consistent");
        // An unknown state counts as inconsistent and gives the warning icon.
        consistent = false;
    }
    // Dismounted by another program while a dialog of this window is open:
    // the window closes once the dialog has, and says so until then.
    unsigned mount = VP_POOL_MOUNTED;
    // Only a query that succeeds and answers VP_POOL_NOT_MOUNTED counts as dismounted. A failed
    // query leaves the pool treated as mounted.
    const bool mounted =
        !VP::svc_GetPoolStats(m_pool, nullptr, nullptr, &mount) || mount != VP_POOL_NOT_MOUNTED;
    if (!mounted)
        name += " (" + PoolStatusText(VP_POOL_NOT_MOUNTED, VP_POOL_NOT_BUSY, false) + ")";
    std::uint64_t total = 0, free = 0;
    m_members->GetTotalStatsForAllVolumes(total, free);
    // The good icon needs both a consistent and a mounted pool.
    m_frame->RefreshPoolStats(consistent && mounted ? PoolStatusBar::kPoolStatusOk
                                                    : PoolStatusBar::kPoolStatusWarning,
                              name, total, free);
}

void PoolExplorerPanel::ResizePoolStatsIfNeeded()
{
    const std::vector<int> widths = m_members->GetFirstFourColumnsWidths();
    // This runs at every idle event, so unchanged widths must not reach the status bar again. The
    // first call gets through because m_statusWidths is still empty. The frame accepts exactly
    // four widths.
    if (!m_statusWidths.empty() && m_statusWidths == widths)
        return;
    m_statusWidths = widths;
    m_frame->ResizePoolStats(widths);
}

void PoolExplorerPanel::RefreshExplorersAndPoolList()
{
    // Goes through the owner rather than refreshing this panel alone, since a delete or a move
    // also changes what the pool list and other explorers show.
    ExplorerOwner& owner = m_frame->Owner();
    owner.RefreshPoolList();
    owner.RefreshAllExplorers();
}

void PoolExplorerPanel::QueueDialogClosed()
{
    wxCommandEvent closed(ExplorerDialogClosedEvent, 0);
    // Queued, not handled at once: OnExplorerDialogClosed() runs from the event loop after the
    // calling command has returned, and then gives the focus back.
    GetEventHandler()->AddPendingEvent(closed);
}

void PoolExplorerPanel::OnFolderStatsSelected()
{
    const wxString folder = m_explore->GetPathOfSelectedSingleFolder();
    if (folder.empty()) {
        ShowMessageBoxAddingDialogAsChildToParent("Please, select a single folder first", "Error",
                                                  wxOK | wxICON_ERROR, this);
        return;
    }
    ShowFolderStats(this, m_pool, folder);
}

void PoolExplorerPanel::OnDeleteSelected()
{
    if (TalvekMessageBox(this, "Confirm Delete", "\nAre you sure you want to delete the selected items?",
                         wxYES_NO | wxICON_QUESTION) == wxID_OK &&
        !DeleteSelectedItems())
        ShowMessageBoxAddingDialogAsChildToParent("Unable to delete the selected items", "Error",
                                                  wxOK | wxICON_ERROR, this);
    // Sent whether the user agreed, refused or the delete failed, so the focus returns in each
    // case.
    QueueDialogClosed();
}

bool PoolExplorerPanel::DeleteSelectedItems()
{
    // The lambda is the refresh that RunDelete is given. A false result makes OnDeleteSelected()
    // show its error.
    return RunDelete(this, m_explore->GetPathsOfSelectedItems(), m_pool, m_shown,
                     [this] { RefreshExplorersAndPoolList(); });
}

// Looks for each path on each member that is being released and stops at the first hit. Items on
// other members do not matter.
bool PoolExplorerPanel::SelectionLiesOnReleasedMember(const wxArrayString& paths) const
{
    for (void* member : VP::PoolMembers(m_pool)) {
        wxString mountPoint;
        bool releasing = false;
        // A member whose mount point or release state cannot be read is passed over like one that
        // is not being released.
        if (!VP::svc_GetVolumeMountPoint(member, mountPoint) || mountPoint.empty() ||
            !VP::svc_GetVolumeBeingReleased(member, releasing) || !releasing)
            continue;
        for (const wxString& path : paths) {
            bool present = false;
            if (!VP::svc_IsItemOnVolume(member, path, present, nullptr, m_pool))
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                       "Unable to determine if the item is on one of the released volumes");
            else if (present)
                return true;
        }
    }
    return false;
}

void PoolExplorerPanel::OnMoveToSelected()
{
    const wxArrayString paths = m_explore->GetPathsOfSelectedItems();
    void* source = nullptr;
    // Null stands both for items spread over several members and for a source that could not be
    // found out. The dialog opens either way.
    if (!DetermineParentVolumeOfItems(paths, source))
        source = nullptr;
    if (SelectionLiesOnReleasedMember(paths)) {
        ShowMessageBoxAddingDialogAsChildToParent(
            "Some of the selected items reside on a member, which is currently being released from the "
            "pool.You "
            "can't move items from members where a release operation is in progress.",
            "Error", wxOK | wxICON_ERROR, m_frame);
        return;
    }
    MoveToDialog dialog(this, m_pool, source);
    if (dialog.ShowModal() == wxID_OK) {
        void* target = dialog.GetTargetMember();
        bool releasing = false;
        // The check before the dialog covered the members the items lie on. This one covers the
        // chosen target, whose state is read only now, after the user's choice.
        if (target != nullptr && VP::svc_GetVolumeBeingReleased(target, releasing) && releasing) {
            ShowMessageBoxAddingDialogAsChildToParent("The selected member is currently being released from "
                                                      "the pool.You can't move items to members "
                                                      "where a release operation is in progress.",
                                                      "Error", wxOK | wxICON_ERROR, m_frame);
            return;
        }
        // An accepted dialog without a target moves nothing and shows no error.
        if (target != nullptr && !MoveSelectedItemsToVolume(target))
            ShowMessageBoxAddingDialogAsChildToParent("Unable to move to the target pool member", "Error",
                                                      wxOK | wxICON_ERROR, this);
    }
    QueueDialogClosed();
}

bool PoolExplorerPanel::MoveSelectedItemsToVolume(void* target)
{
    return RunMoveTo(this, m_explore->GetPathsOfSelectedItems(), target, m_pool, m_shown,
                     [this] { RefreshExplorersAndPoolList(); });
}

// Finds the one member that holds all the items. True with a null member means there is no single
// one: the items are spread, or no copies were found. False means it could not be determined. Two
// files on A give A; one on A and one on B give null.
bool PoolExplorerPanel::DetermineParentVolumeOfItems(const wxArrayString& paths, void*& member) const
{
    member = nullptr;
    PoolOperationGuard guard(m_pool, m_shown);
    // The guard must have begun before it is asked for copies, members or the rule.
    if (!guard.Begin())
        return false;
    for (const wxString& path : paths) {
        std::vector<MemberCopy> copies;
        if (!guard.CopiesOf(path, true, copies))
            return false;
        // An item without copies says nothing about the member, so the others decide.
        if (copies.empty())
            continue;
        std::size_t visible = 0;
        // Sets visible to the index of the copy that stands for the item; the others are compared
        // with it.
        if (!MoveToThread::DetermineSourceItem(copies, guard.Members(), guard.Rule(), visible))
            return false;
        const MemberCopy& shown = copies[visible];
        // Another copy of the same kind elsewhere: the item lies on several members.
        for (const MemberCopy& copy : copies)
            if (copy.folder == shown.folder && copy.member != shown.member) {
                // An earlier item may already have set the member, so it is cleared before
                // leaving.
                member = nullptr;
                return true;
            }
        // The first item with copies sets the member, and each later one must agree with it.
        if (member == nullptr)
            member = shown.member;
        else if (member != shown.member) {
            member = nullptr;
            return true;
        }
    }
    return true;
}

void PoolExplorerPanel::SetMembersSash(int position)
{
    const int height = m_splitter->GetClientSize().GetHeight();
    const int members = m_membersLeast;
    const int highest = height - members - m_splitter->GetSashSize();
    // With a height of 600, a members height of 200 and a sash of 5, highest is 395: a position of
    // 600 becomes 395 and one of 50 becomes 200. At a height of 300 highest is 95, and the inner
    // min lowers the bottom limit to 95 too, so the two limits cannot cross.
    const int sash = std::max(std::min(position, highest), std::min(members, highest));
    m_setSash = sash;
    // The position holds for this frame height only; KeepMembersHeight() compares against it.
    m_setFrameHeight = m_frame->GetSize().GetHeight();
    // Drops a height left from an earlier drag. If the frame is maximized, KeepMembersHeight()
    // does not compute a new one and raises this 0 to m_membersLeast.
    m_membersHeight = 0;
    KeepMembersHeight();
}

void PoolExplorerPanel::KeepMembersHeight()
{
    const int height = m_splitter->GetClientSize().GetHeight();
    const int sashSize = m_splitter->GetSashSize();
    // While the frame keeps the height it had when the sash was set, the sash stays and the
    // members height is worked out anew, as the client height can still change during layout.
    // After that the height stays and the sash moves: 600 - 5 - 350 gives 245, and at a client
    // height of 700 the sash goes to 450.
    if (m_setSash >= 0 && m_frame->GetSize().GetHeight() == m_setFrameHeight && !m_frame->IsMaximized())
        m_membersHeight = height - sashSize - m_setSash;
    // Never below its own height, even when a window too small squeezed it
    // as the sash was set.
    m_membersHeight = std::max(m_membersHeight, m_membersLeast);
    // Where both do not fit, the splitter keeps the upper pane's least height.
    m_splitter->SetSashPosition(height - sashSize - m_membersHeight);
}

void PoolExplorerPanel::KeepExploreShares()
{
    const int e = wxSystemSettings::GetMetric(wxSYS_SCREEN_X) / 6;
    // The smaller of a sixth of the screen and a third of the pane. On a screen 1920 wide, a pane
    // of 1200 gets 320 and one of 600 gets 200, so the minimum cannot use up a narrow pane.
    m_explore->SetMinimumPaneSize(std::min(e, m_explore->GetClientSize().GetWidth() / 3));
}

void PoolExplorerPanel::SetSplitterPosition()
{
    m_explore->SetSashPosition(m_explore->GetClientSize().GetWidth() / 2);
}

void PoolExplorerPanel::OnExplorerDialogClosed(wxCommandEvent&)
{
    m_explore->SetFocusToLastFocusedChild();
}

void PoolExplorerPanel::OnOptimizationDialogClosed(wxCommandEvent& event)
{
    // Refreshed before the focus is set, so that the focus lands in the renewed listing.
    RefreshExplorersAndPoolList();
    m_explore->SetFocusToLastFocusedChild();
    event.Skip();
}

void PoolExplorerPanel::OnIdle(wxIdleEvent& event)
{
    // Column widths the user drags in the members list are picked up here, by comparing them
    // whenever the program is idle.
    ResizePoolStatsIfNeeded();
    event.Skip();
}

// The frame binds this only after it has placed the panes, so sizes during its construction do not
// come here. The event is not skipped, so the splitter has to be sized by hand.
void PoolExplorerPanel::OnResize(wxSizeEvent& event)
{
    // The splitter fills the panel: sized from the panel itself, not by
    // the change since a size recorded earlier, which a size event missed
    // or seen twice would leave wrong for good. The file area above takes
    // the change, the members pane keeps its height.
    const wxSize now = event.GetSize();
    m_splitter->SetSize(GetClientSize());
    // Makes the splitter lay out its panes now instead of at the next idle time. The two calls
    // below read client sizes that would otherwise still be the old ones.
    m_splitter->UpdateSize();
    m_size = now;
    KeepMembersHeight();
    KeepExploreShares();
}

} // namespace VP_UI
