// The pool's folder tree: folders listed when opened, in member colours.
#include <wx/imaglist.h>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/explorer/explore_panel.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/ui_resources.h"

namespace VP_UI {

// Shows the pool's folders as a tree that is filled one level at a time. Each item carries its
// full path in a DirData, starting with the mount point at the root, and all lookups go by that
// path rather than by the label. Expanding an item lists its folders through the ExplorePanel and
// appends them; selecting one has that panel display the folder's contents. Focus changes and menu
// commands are passed on to the explore panel or its host as well.
PoolTreePanel::PoolTreePanel(ExplorePanel* explore, void* pool)
    : wxTreeCtrl(explore, kPoolTreePanelId, wxDefaultPosition, wxDefaultSize,
                 wxTR_HAS_BUTTONS | wxTR_NO_LINES | wxTR_FULL_ROW_HIGHLIGHT | wxTR_SINGLE),
      m_explore(explore)
{
    wxString mountPoint;
    // Without a mount point the root's path stays empty, and OnSelectItem then displays nothing
    // for it.
    if (!VP::svc_GetPoolMountPoint(pool, mountPoint))
        mountPoint.clear();
    const wxImage* images[] = {&g_resources.explorerDisk, &g_resources.explorerFolder,
                               &g_resources.explorerFolderOpen};
    bool ok = true;
    for (const wxImage* image : images)
        ok = ok && image->IsOk();
    // One bad image is enough to leave the tree without an image list; the tree itself is still
    // built.
    if (!ok) {
        ShowMessageBoxAddingDialogAsChildToParent(wxS("Unable to load file and folder images"), wxS("Error"),
                                                  wxOK | wxCENTRE, this);
    } else {
        auto* list = new wxImageList(16, 16);
        m_driveImage = list->Add(wxBitmap(images[0]->Scale(16, 16)));
        m_folderImage = list->Add(wxBitmap(images[1]->Scale(16, 16)));
        m_openFolderImage = list->Add(wxBitmap(images[2]->Scale(16, 16)));
        // AssignImageList hands the list to the tree control, which deletes it.
        AssignImageList(list);
    }
    const wxTreeItemId root = AddRoot(wxString(), m_driveImage, m_driveImage, new DirData(mountPoint));
    // The root has no children yet; the flag gives it an expand button, so that OnExpandItem can
    // list them.
    SetItemHasChildren(root, true);

    Bind(wxEVT_TREE_ITEM_EXPANDING, &PoolTreePanel::OnExpandItem, this, kPoolTreePanelId);
    Bind(wxEVT_TREE_SEL_CHANGED, &PoolTreePanel::OnSelectItem, this, kPoolTreePanelId);
    Bind(wxEVT_RIGHT_DOWN, &PoolTreePanel::OnRightClick, this);
    Bind(wxEVT_SET_FOCUS, &PoolTreePanel::OnSetFocus, this);
    Bind(wxEVT_MENU, &PoolTreePanel::OnMenu, this);
}

// Builds the path from folder.name but labels the item with folder.displayName. The item is marked
// as having children without looking inside; OnExpandItem takes the mark back if the folder turns
// out to be empty.
void PoolTreePanel::AppendSubdir(const wxTreeItemId& parent, const ItemInfo& folder)
{
    const wxString path = VP::GetItemFullPath(GetPathForItem(parent), folder.name);
    const wxTreeItemId item =
        AppendItem(parent, folder.displayName, m_folderImage, m_openFolderImage, new DirData(path));
    SetItemTextColour(item, m_explore->GetColourForItem(folder));
    SetItemHasChildren(item, true);
}

wxString PoolTreePanel::GetPathForItem(const wxTreeItemId& item) const
{
    if (!item.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Passed item is invalid");
        return wxString();
    }
    const auto* data = static_cast<const DirData*>(GetItemData(item));
    return data != nullptr ? data->Path() : wxString();
}

// With no selection this logs an error and returns an empty string, as GetPathForItem does for an
// invalid item.
wxString PoolTreePanel::GetSelectedDirPath() const
{
    return GetPathForItem(GetSelection());
}

// Searches only direct children that an expansion has already appended, and returns an invalid
// item when none has the path.
wxTreeItemId PoolTreePanel::FindChild(const wxTreeItemId& parent, const wxString& name) const
{
    const wxString path = VP::GetItemFullPath(GetPathForItem(parent), name);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(parent, cookie); child.IsOk();
         child = GetNextChild(parent, cookie))
        if (GetPathForItem(child) == path)
            return child;
    return wxTreeItemId();
}

// Depth-first search through the items below; an item also counts as its own parent here. The
// answer is false for every item while nothing or the root was selected last.
bool PoolTreePanel::ItemIsParentOfTheLastSelection(const wxTreeItemId& item) const
{
    if (!m_lastSelected.IsOk() || m_lastSelected == GetRootItem())
        return false;
    if (item == m_lastSelected)
        return true;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(item, cookie); child.IsOk(); child = GetNextChild(item, cookie))
        if (ItemIsParentOfTheLastSelection(child))
            return true;
    return false;
}

void PoolTreePanel::OnExpandItem(wxTreeEvent& event)
{
    const wxTreeItemId item = event.GetItem();
    // The old children go first, so that each expansion shows a fresh listing and no folder
    // appears twice.
    DeleteChildren(item);
    const wxString path = GetPathForItem(item);
    std::list<ItemInfo> folders;
    if (!m_explore->ListItemsOnSelectedVolumesInPath(path, &folders, nullptr, false)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to list the subdirs of %s",
               VP::DisplayTextOfPath(path).c_str());
        SetItemHasChildren(item, false);
        ShowMessageBoxAddingDialogAsChildToParent(wxS("Error showing pool contents"), wxS("Error"),
                                                  wxOK | wxICON_ERROR, this);
        return;
    }
    if (folders.empty()) {
        // Removes the expand button that AppendSubdir or the constructor gave on trust.
        SetItemHasChildren(item, false);
        return;
    }
    for (const ItemInfo& folder : folders)
        AppendSubdir(item, folder);
}

void PoolTreePanel::OnSelectItem(wxTreeEvent& event)
{
    const wxTreeItemId item = event.GetItem();
    const wxString path = item.IsOk() ? GetPathForItem(item) : wxString();
    if (!path.empty()) {
        m_explore->DisplayItemsInPath(path);
        m_explore->ItemSelected(true);
    }
    // Set last: during the calls above m_lastSelected still names the previous selection.
    m_lastSelected = item;
}

void PoolTreePanel::OnSetFocus(wxFocusEvent& event)
{
    m_explore->OnChildFocus(this);
    if (GetSelection().IsOk())
        m_explore->ItemSelected(true);
    else
        m_explore->NoItemSelected();
    // Skipping lets the control's own focus handling run too.
    event.Skip();
}

void PoolTreePanel::OnRightClick(wxMouseEvent& event)
{
    int flags = 0;
    const wxTreeItemId item = HitTest(event.GetPosition(), flags);
    // A click beside the label, such as on the expand button or the icon, opens no menu.
    if (!item.IsOk() || !(flags & wxTREE_HITTEST_ONITEMLABEL))
        return;
    SetFocus();
    // Selecting before the menu opens makes the clicked folder the one that its commands find
    // selected; a change of selection also goes through OnSelectItem.
    SelectItem(item);
    const auto menu = MakeTreeMenu(item == GetRootItem(), m_explore->OnlineMembers());
    // PopupMenu returns once the menu is closed, so the menu can be freed when this handler ends.
    PopupMenu(menu.get(), event.GetPosition());
}

void PoolTreePanel::OnMenu(wxCommandEvent& event)
{
    // Ids that RunMenuCommand does not take travel on to the parent windows.
    if (!RunMenuCommand(m_explore->Host(), event.GetId(), kTreeMenuIds))
        event.Skip();
}

} // namespace VP_UI
