// The pool list's context menu and the member commands it carries out itself.
#include <sys/stat.h>

#include <wx/menu.h>
#include <wx/weakref.h>

#include "pool_list_errors.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/pool_list/pool_list.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

// Builds the context menu for the row under the pointer and carries out the command chosen from
// it. OnContextMenu shows the empty-area, pool or member menu; OnMenu then passes the command to
// m_owner or to a method here that works through the service. The member clicked on is remembered
// by its handle in m_menuMember, because an item points to a tree node that a rebuild may delete
// while the menu is open. SelectMenuMember turns that handle back into the selection before a
// member command runs. A command that has changed members ends with RefreshList, so the rows show
// what the service holds.
void MainWindowPoolList::OnContextMenu(wxDataViewEvent& event)
{
    const wxDataViewItem item = event.GetItem();
    wxMenu menu;
    // A click beside the rows gives an item that is not OK; only commands that need no pool are
    // offered then.
    if (!item.IsOk()) {
        menu.Append(kNewPool, "New...");
        menu.Append(kImportPool, "Import...");
        menu.AppendSeparator();
        menu.Append(kSettings, "Settings...");
    } else {
        // The row under the pointer becomes the selection first.
        if (GetSelection() != item) {
            // The commands in OnMenu are given no item and work on the selection, so it has to
            // move before the menu opens.
            SelectQuietly(item);
            ReportSelection();
        }
        const bool member = m_model->Kind(item) == PoolListKind::Member;
        // A builder returns false when a service query failed. No menu is shown then, rather than
        // one with guessed entries.
        if (!(member ? BuildMemberMenu(item, menu) : BuildPoolMenu(item, menu)))
            return;
        // Set only after the builder has succeeded: the return above would otherwise leave a
        // handle behind that no open menu belongs to.
        if (member)
            m_menuMember = m_model->Handle(item);
    }
    // The list may be rebuilt while the menu is open (a timer, a mount's
    // end, another program's refresh): a member's command still goes to it.
    const wxWeakRef<MainWindowPoolList> alive(this); // the window may go while its menu is open
    // The call blocks until the menu closes, and the chosen command reaches OnMenu before
    // m_menuMember is cleared below.
    PopupMenu(&menu);
    if (alive)
        m_menuMember = nullptr;
}

// Searches the members of each pool for the handle, and gives an invalid item when the handle is
// null or no longer listed. A handle can still be compared after a rebuild, when an item kept from
// before may point to a deleted node.
wxDataViewItem MainWindowPoolList::MemberRow(void* member) const
{
    for (std::size_t k = 0; member != nullptr && k < m_model->PoolCount(); ++k)
        for (const wxDataViewItem& row : m_model->Members(m_model->PoolAt(k)))
            if (m_model->Handle(row) == member)
                return row;
    return {};
}

// Brings the selection back to the member the menu was opened on, if it has moved since. Without a
// remembered member, or when that member has left the list, the selection stays as it is.
void MainWindowPoolList::SelectMenuMember()
{
    const wxDataViewItem selected = SelectedMember();
    if (m_menuMember == nullptr || (selected.IsOk() && m_model->Handle(selected) == m_menuMember))
        return;
    if (const wxDataViewItem row = MemberRow(m_menuMember); row.IsOk())
        FakeItemMouseSelection(row);
}

// Asks the service for everything the entries depend on before appending the first one, so a
// failed query returns false with the menu still empty.
bool MainWindowPoolList::BuildPoolMenu(const wxDataViewItem& item, wxMenu& menu)
{
    void* pool = m_model->Handle(item);
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stats of pool %p", pool);
        return false;
    }
    unsigned online = 0;
    if (!VP::svc_GetNumberOfOnlineMembersInPool(pool, online)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the number of online members of pool %p", pool);
        return false;
    }
    unsigned ambiguity = 0;
    wxString report;
    if (!VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, ambiguity, report)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the ambiguity check status of the pool");
        return false;
    }
    const bool mounted = status == VP_POOL_MOUNTED;
    unsigned busy = VP_POOL_NOT_BUSY;
    // Only a mounted pool is asked. An unmounted one keeps VP_POOL_NOT_BUSY, which leaves its Edit
    // entry enabled below.
    if (mounted && !VP::svc_PoolBusyListQuery(pool, busy)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find out if pool %p is being optimized", pool);
        return false;
    }
    if (mounted)
        menu.Append(kDismount, "Dismount")->Enable(busy == VP_POOL_NOT_BUSY);
    else
        menu.Append(kMount, "Mount");
    // A running check can be cancelled however few members are online, but a new one needs at
    // least two. With one online member and no check running, neither entry appears.
    if (ambiguity == VP_AMBIGUITY_CHECK_IN_PROGRESS)
        menu.Append(kCancelAmbiguityCheck, "Cancel Ambiguity Check");
    else if (online >= 2)
        menu.Append(kCheckAmbiguities, "Check for Ambiguities");
    // An empty path means there is no report to show. A path alone does not prove that the file
    // still exists, so ShowAmbiguityReport looks for it again.
    menu.Append(kAmbiguityReport, "Show the Last Ambiguity Report")->Enable(!report.empty());
    menu.AppendSeparator();
    menu.Append(kEdit, "Edit...")->Enable(busy == VP_POOL_NOT_BUSY);
    if (mounted)
        menu.Append(kExplore, "Explore...");
    else
        menu.Append(kDelete, "Delete");
    menu.AppendSeparator();
    menu.Append(kExport, "Export...");
    return true;
}

// Offers only the moves that are possible. Priorities run from 1 for the top row to the member
// count: in a pool of three, priority 1 can only be lowered, 2 can go both ways and 3 can only be
// raised. A sole member gets neither entry.
bool MainWindowPoolList::BuildMemberMenu(const wxDataViewItem& item, wxMenu& menu)
{
    void* member = m_model->Handle(item);
    void* pool = m_model->Handle(m_model->GetParent(item));
    unsigned count = 0;
    if (!VP::svc_GetNumberOfMembersInPool(pool, count)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the number of members in pool %p", pool);
        return false;
    }
    unsigned priority = 0;
    if (!VP::svc_GetVolumePriority(member, priority)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the priority of volume");
        return false;
    }
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the stats of pool %p", pool);
        return false;
    }
    if (priority != 1)
        menu.Append(kRaisePriority, "Raise Priority");
    if (priority != count)
        menu.Append(kLowerPriority, "Lower Priority");
    menu.Append(kProperties, "Properties...");
    // The status belongs to the moment the menu is built; RemoveSelectedMember reads it again,
    // since the pool may be mounted by the time the command runs.
    if (status == VP_POOL_NOT_MOUNTED) {
        menu.AppendSeparator();
        menu.Append(kRemove, "Remove");
    }
    return true;
}

// Member commands call SelectMenuMember first, because the methods behind them take the member
// from the selection, and that may have changed while the menu was open.
void MainWindowPoolList::OnMenu(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case kNewPool:
        m_owner.OnNewPool();
        break;
    case kImportPool:
        m_owner.OnImportPool();
        break;
    case kSettings:
        m_owner.OnSettings(0);
        break;
    case kMount:
    case kDismount:
        m_owner.OnMountPool();
        break;
    case kEdit:
        m_owner.OnEditPool(false);
        break;
    case kDelete:
        m_owner.OnDeletePool();
        break;
    case kExport:
        m_owner.OnExportPool();
        break;
    case kExplore:
        m_owner.OnExplorePool();
        break;
    case kOptimize:
        m_owner.OnOptimizePool();
        break;
    case kRaisePriority:
        SelectMenuMember();
        MoveSelectedMember(-1);
        break;
    case kLowerPriority:
        SelectMenuMember();
        MoveSelectedMember(1);
        break;
    case kProperties:
        SelectMenuMember();
        ShowSelectedMemberProperties();
        break;
    case kRemove:
        SelectMenuMember();
        RemoveSelectedMember();
        break;
    case kCheckAmbiguities:
        if (void* pool = GetSelectedPool(); pool != nullptr)
            m_owner.StartAmbiguityAnalysis(pool);
        break;
    case kCancelAmbiguityCheck:
        if (void* pool = GetSelectedPool(); pool != nullptr) {
            m_owner.StopAmbiguityAnalysis(pool);
            RefreshList();
        }
        break;
    case kAmbiguityReport:
        ShowAmbiguityReport();
        break;
    default:
        // Lets the event travel on to other handlers; without it an id not listed above would be
        // swallowed here.
        event.Skip();
    }
}

// Swaps the selected member's priority with its neighbour's (step -1: the
// row above). A failed second write puts the first back, so the members
// keep 1 to n once each; the list shows the service's state afterwards.
void MainWindowPoolList::MoveSelectedMember(int step)
{
    const wxDataViewItem selected = SelectedMember();
    // There is no sibling above the first member or below the last, so such a move ends in the
    // error box before anything is written.
    const wxDataViewItem neighbour = m_model->Sibling(selected, step);
    unsigned priority = 0;
    // The check for priority 0 keeps the subtraction below from reaching -1, which would become a
    // huge unsigned value.
    if (!selected.IsOk() || !neighbour.IsOk() ||
        !VP::svc_GetVolumePriority(m_model->Handle(selected), priority) || (step < 0 && priority == 0)) {
        ShowPoolListError("Error performing operation.");
        return;
    }
    void* member = m_model->Handle(selected);
    void* other = m_model->Handle(neighbour);
    // Raising the member at 3 writes 2 to it, then 3 to the neighbour that held 2. Between the two
    // writes both hold 2, which is why a failed second write has to be undone.
    bool done = VP::svc_SetVolumePriority(member, static_cast<unsigned>(static_cast<int>(priority) + step));
    if (done && !VP::svc_SetVolumePriority(other, priority)) {
        done = false;
        if (!VP::svc_SetVolumePriority(member, priority))
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to restore the priority of volume %p", member);
    }
    // The driver is told only after both writes succeeded. If this step fails, the error is shown
    // but the swapped priorities stay.
    done = done && UpdateParentPoolOfVolumeInDriver(member);
    if (!done)
        ShowPoolListError("Error performing operation.");
    RefreshList();
}

void MainWindowPoolList::RemoveSelectedMember()
{
    // Taken before the question: the list may be rebuilt while it is open.
    void* member = SelectedMember().IsOk() ? m_model->Handle(SelectedMember()) : nullptr;
    if (TalvekMessageBox(this, "Confirm Removal",
                         "You will lose all settings for the volume if you remove it from the pool.\n\n"
                         "Do you want to continue?",
                         wxYES | wxNO | wxICON_QUESTION) != wxID_OK)
        return;
    // Looks the handle up again, since the item from before the question may be out of date. A
    // null handle or a member that has meanwhile left the list gives no row.
    const wxDataViewItem selected = MemberRow(member);
    if (!selected.IsOk()) {
        ShowPoolListError("Error performing operation.");
        return;
    }
    // Pool, status, mount point, type and priority are read while the volume is still a member,
    // because the steps after the removal need them. If one of these reads fails, the method
    // returns with the pool unchanged.
    void* pool = nullptr;
    if (!VP::svc_GetVolumeParentPool(member, &pool)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the parent pool of volume %p", member);
        return;
    }
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the parent pool's stats");
        return;
    }
    wxString mountPoint;
    if (!VP::svc_GetVolumeMountPoint(member, mountPoint)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the mount point of the removed volume");
        return;
    }
    unsigned type = 0;
    if (!VP::svc_GetVolumeType(member, type)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the type of the removed volume");
        return;
    }
    unsigned priority = 0;
    if (!VP::svc_GetVolumePriority(member, priority)) {
        ShowPoolListError("Error performing operation.");
        return;
    }
    // The rows after the removed one, read before the removal changes anything.
    std::vector<void*> following;
    // Sibling stays below one parent, so the walk ends at the pool's last member. Handles are
    // collected instead of items because they do not depend on the tree's nodes.
    for (wxDataViewItem row = m_model->Sibling(selected, 1); row.IsOk(); row = m_model->Sibling(row, 1))
        following.push_back(m_model->Handle(row));
    // The call takes the address of the handle; passing a copy leaves member itself as it was.
    void* removed = member;
    if (!VP::svc_RemoveVolumeFromPool(&removed, true)) {
        ShowPoolListError("Error performing operation.");
        RefreshList();
        return;
    }
    // The mount point and type were saved above for this call. A failure is only logged, because
    // the removal is already done and renumbering must still follow.
    if (status == VP_POOL_MOUNTED && !VP::svc_ShowVolume(mountPoint, nullptr, type, wxString()))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to show the removed volume");
    // Every following member moves up one place, even past a failed write.
    bool renumbered = true;
    // The first following row takes the removed member's place: after removing priority 2 of 4,
    // the rows at 3 and 4 get 2 and 3, and no gap is left.
    unsigned next = priority;
    // The write stands to the left of &&, so an earlier failure cannot short-circuit the later
    // ones.
    for (void* row : following)
        renumbered = VP::svc_SetVolumePriority(row, next++) && renumbered;
    if (!renumbered)
        ShowPoolListError("Error performing operation.");
    m_owner.UpdateAmbiguityAnalysisIfNeeded(pool);
    RefreshList();
}

// Uses the owner's pool editing with true, where the Edit command passes false. The selection is
// checked first because the owner is not told which member is meant.
void MainWindowPoolList::ShowSelectedMemberProperties()
{
    if (!SelectedMember().IsOk()) {
        ShowPoolListError("Error performing operation.");
        return;
    }
    m_owner.OnEditPool(true);
}

void MainWindowPoolList::ShowAmbiguityReport()
{
    void* pool = GetSelectedPool();
    if (pool == nullptr)
        return;
    unsigned status = 0;
    wxString report;
    if (!VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, status, report)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the ambiguity check status of the pool");
        return;
    }
    struct stat st;
    // The service gives only a path, and the file may have been deleted since, so it is looked for
    // on disk before an opener is started.
    if (report.empty() || ::stat(VP::BytesFromPath(report).c_str(), &st) != 0) {
        ShowPoolListError("Could not find the last ambiguity report file.");
        return;
    }
    // The desktop's opener tells of its failure only when it ends.
    const auto notOpened = [] { ShowPoolListError("Error opening the last ambiguity report file."); };
    // Failure can come at once as the return value or later through the callback, and both show
    // the same box. The lambda captures nothing, so a late call does not depend on this window
    // still existing.
    if (!SystemOpenFile(report, notOpened))
        notOpened();
}

} // namespace VP_UI
