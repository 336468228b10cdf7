// The explore panel: the split of tree and list, the listing they share, and
// what the explorer window asks of its selection.
#include <sys/stat.h>

#include <wx/filename.h>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_settings.h"
#include "vpui/explorer/explore_panel.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {
// Merges what the pool's members hold under one pool path into a single listing, and turns the
// user's selection into pool paths for commands. A listing reads the member table first and the
// mount point second, and the panel keeps that table so that a row's colour can be looked up by
// its item's member. The tree holds the current folder and the list supplies names within it, so a
// selected list item's path is joined from both. m_lastFocused decides which child a selection
// query asks. The menu functions at the end keep no panel state.
bool ListPoolFolder(void* pool, const std::set<void*>& shown, const wxString& poolPath, bool listExcluded,
                    std::list<ItemInfo>* folders, std::list<ItemInfo>* others, ExploredMembers* members)
{
    ExploredMembers own;
    // A caller that passes no table still needs one for the merge, so a local one serves and is
    // dropped on return.
    ExploredMembers& table = members != nullptr ? *members : own;
    if (!ReadExploredMembers(pool, table))
        return false;
    wxString mountPoint;
    if (!VP::svc_GetPoolMountPoint(pool, mountPoint)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the mount point of explored pool");
        return false;
    }
    return ListMergedFolder(mountPoint, table, shown, poolPath, listExcluded,
                            VP::GetAmbiguityResolutionSetting(), folders, others);
}

// The set of shown members is held by pointer: it must outlive the panel, and a change to it shows
// in the next listing.
ExplorePanel::ExplorePanel(wxWindow* parent, ExplorerHost& host, void* pool,
                           const std::set<void*>* shownMembers)
    : wxSplitterWindow(parent, kExplorePanelId, wxDefaultPosition, wxDefaultSize, 0, wxS("splitter")),
      m_host(host), m_pool(pool), m_shown(shownMembers)
{
    m_content = new PoolContentPanel(this);
    m_tree = new PoolTreePanel(this, pool);
    UpdateTreePanelRootName();
    // Until the focus moves, selection queries are answered from the tree.
    m_lastFocused = m_tree;
    // With gravity 0 a resize of the window goes to the list, and the tree keeps its width.
    SetSashGravity(0.0);
    SplitVertically(m_tree, m_content);
    // The list was created first and would come first in tab order; this puts the tree ahead of
    // it.
    m_content->MoveAfterInTabOrder(m_tree);
    // Fills the table for colour lookups made before any listing. The result can be ignored
    // because each listing reads the table again.
    ReadExploredMembers(m_pool, m_members);
}

// Passing m_members renews the panel's own table with each listing, so GetColourForItem looks
// items up in the table they were merged from.
bool ExplorePanel::ListItemsOnSelectedVolumesInPath(const wxString& poolPath, std::list<ItemInfo>* folders,
                                                    std::list<ItemInfo>* others, bool listExcluded)
{
    return ListPoolFolder(m_pool, *m_shown, poolPath, listExcluded, folders, others, &m_members);
}

// An item without a member, or whose member is not in the table, is black and logs nothing; a
// colour string that fails to convert is logged.
wxColour ExplorePanel::GetColourForItem(const ItemInfo& item) const
{
    const auto member = m_members.find(item.member);
    wxColour colour = *wxBLACK;
    if (item.member != nullptr && member != m_members.end() &&
        !VP::Convert_wxString_To_wxColour(member->second.colour, colour))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to convert the string %s to a wxColour object",
               VP::DisplayTextOfPath(member->second.colour).c_str());
    return colour;
}

void ExplorePanel::UpdateTreePanelRootName()
{
    const wxTreeItemId root = m_tree->GetRootItem();
    wxString mountPoint, name;
    // The mount point is fetched as a test that the pool can be read; its text is not used.
    if (!VP::svc_GetPoolMountPoint(m_pool, mountPoint))
        m_tree->SetItemText(root, wxS("Error showing pool content"));
    else if (!VP::svc_GetPoolName(m_pool, name))
        m_tree->SetItemText(root, wxS("Error showing pool name"));
    else
        m_tree->SetItemText(root, VP::DisplayFormOfPath(name));
}

void ExplorePanel::RefreshExplorer()
{
    const wxTreeItemId root = m_tree->GetRootItem();
    // The path has to be read before the reset below, which removes the tree items it comes from.
    const wxString selected = m_tree->GetSelectedDirPath();
    wxString mountPoint;
    const bool readable = !selected.empty() && VP::svc_GetPoolMountPoint(m_pool, mountPoint);
    if (!selected.empty() && !readable)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the mount point of explored pool");
    UpdateTreePanelRootName();
    m_tree->CollapseAndReset(root);
    // The reset leaves the root without children, and without this flag it would not count as
    // expandable.
    m_tree->SetItemHasChildren(root, true);
    // Down the selected path again, as far as its folders still exist.
    wxTreeItemId current = root;
    if (readable) {
        const wxArrayString from = wxFileName::DirName(mountPoint).GetDirs();
        const wxArrayString to = wxFileName::DirName(selected).GetDirs();
        // The mount point's own components are skipped. With the pool at /mnt/pool and
        // /mnt/pool/a/b selected, k runs from 2 to 3 and looks up "a", then "b". If "b" is gone,
        // "a" ends up selected; if the mount point itself was selected, the loop does not run and
        // the root stays current.
        for (std::size_t k = from.size(); k < to.size(); ++k) {
            // After the reset no folder has child items, so each one must be expanded before its
            // child can be found.
            m_tree->Expand(current);
            const wxTreeItemId child = m_tree->FindChild(current, to[k]);
            if (!child.IsOk())
                break;
            current = child;
        }
    }
    // Clearing first makes the SelectItem below a real change even when the same item was still
    // selected.
    m_tree->UnselectAll();
    // The keys stay where the user had them: a refresh after a deletion in
    // the content list must not hand the next Delete to the tree's folder.
    if (m_lastFocused != m_content)
        m_tree->SetFocus();
    m_tree->SelectItem(current);
}

bool ExplorePanel::SelectSubdirInTreePanel(const wxString& name)
{
    const wxTreeItemId selected = m_tree->GetSelection();
    if (!selected.IsOk())
        return false;
    // Expand does nothing on an open item, so the folder is closed first to get a fresh expansion
    // before the child is looked up.
    if (m_tree->IsExpanded(selected))
        m_tree->Collapse(selected);
    m_tree->Expand(selected);
    if (const wxTreeItemId child = m_tree->FindChild(selected, name); child.IsOk()) {
        m_tree->EnsureVisible(child);
        m_tree->SelectItem(child);
        return true;
    }
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find subdir %s in dir %s",
           VP::DisplayTextOfPath(name).c_str(), VP::DisplayTextOfPath(m_tree->GetSelectedDirPath()).c_str());
    return false;
}

void ExplorePanel::OpenFile(const wxString& folder, const wxString& name)
{
    const wxString path = VP::GetItemFullPath(folder, name);
    std::set<void*> holders;
    // If the holders can't be determined, the file is not opened at all.
    if (!GetVolumesForItem(m_pool, path, holders)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes on which file %s is located",
               VP::DisplayTextOfPath(path).c_str());
        return;
    }
    // The warning offers only OK, so it informs and cannot cancel; the file is opened afterwards.
    if (holders.size() > 1)
        TalvekMessageBox(
            this, wxS("Warning"),
            wxS("You are trying to open a file that is located on multiple pool members. Pool "
                "Explorer will open the file version that is accessible on the pool according to "
                "the ambiguity resolution setting.\n"),
            wxOK | wxICON_EXCLAMATION);
    // A pool path: the pool decides which copy opens.
    SystemOpenFile(path);
}

// The tree yields one path, the list one for each selected row: folder /mnt/pool/a with x and y
// selected gives /mnt/pool/a/x and /mnt/pool/a/y. The display half of each pair is left aside,
// since the path must be built from the name half.
wxArrayString ExplorePanel::GetPathsOfSelectedItems() const
{
    wxArrayString paths;
    if (m_lastFocused == m_tree) {
        paths.Add(m_tree->GetSelectedDirPath());
    } else if (m_lastFocused == m_content) {
        const wxString folder = m_tree->GetSelectedDirPath();
        for (const auto& [display, name] : m_content->GetSelectedItems())
            paths.Add(VP::GetItemFullPath(folder, name));
    } else {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Neither of the child panels have been focused?");
    }
    return paths;
}

// Empty when nothing, several items or a single non-folder is selected, so callers must test for
// that. The size check comes first because it makes paths[0] valid.
wxString ExplorePanel::GetPathOfSelectedSingleFolder() const
{
    const wxArrayString paths = GetPathsOfSelectedItems();
    return paths.size() == 1 && PoolPathIsFolder(paths[0]) ? paths[0] : wxString();
}

void ExplorePanel::SetFocusToLastFocusedChild()
{
    if (m_lastFocused != nullptr)
        m_lastFocused->SetFocus();
}

void ExplorePanel::SetInitialFocus()
{
    m_tree->SetFocus();
}

// A failed query counts as no member online, which in the menus below leaves out Move To.
unsigned ExplorePanel::OnlineMembers() const
{
    unsigned online = 0;
    if (!VP::svc_GetNumberOfOnlineMembersInPool(m_pool, online))
        online = 0;
    return online;
}

std::vector<int> ExplorePanel::GetContentPanelColumnsWidth() const
{
    std::vector<int> widths;
    for (int c = 0; c < m_content->GetColumnCount(); ++c)
        widths.push_back(m_content->GetColumnWidth(c));
    return widths;
}

// The ids come in as a parameter so that menus with different id constants can share this
// dispatch. False means the id was none of the three and nothing was run.
bool RunMenuCommand(ExplorerHost& host, int id, const MenuIds& ids)
{
    if (id == ids.usage)
        host.OnFolderStatsSelected();
    else if (id == ids.moveTo)
        host.OnMoveToSelected();
    else if (id == ids.remove)
        host.OnDeleteSelected();
    else
        return false;
    return true;
}

std::unique_ptr<wxMenu> MakeTreeMenu(bool root, unsigned onlineMembers)
{
    auto menu = std::make_unique<wxMenu>();
    menu->Append(kTreeMenuUsage, wxS("Usage..."), wxString());
    // The pool's root can be measured but is not offered for moving or deleting.
    if (root) {
        menu->AppendSeparator();
        return menu;
    }
    // A move needs a second online member to go to.
    if (onlineMembers > 1)
        menu->Append(kTreeMenuMoveTo, wxS("Move To..."), wxString());
    menu->Append(kTreeMenuDelete, wxS("Delete"), wxString());
    return menu;
}

std::unique_ptr<wxMenu> MakeListMenu(bool folder, bool severalSelected, unsigned onlineMembers)
{
    auto menu = std::make_unique<wxMenu>();
    if (folder) {
        menu->Append(kListMenuUsage, wxS("Usage..."), wxString());
        // Usage works on one folder, so with several rows selected it stays visible but greyed.
        menu->Enable(kListMenuUsage, !severalSelected);
    }
    if (onlineMembers > 1)
        menu->Append(kListMenuMoveTo, wxS("Move To..."), wxString());
    menu->Append(kListMenuDelete, wxS("Delete"), wxString());
    return menu;
}

} // namespace VP_UI
