// The upper pane of a pool's explorer window: the folder tree of the pool on
// the left, the content list of the selected folder on the right, both
// filled from the merged listing (explorer_items.h) and coloured by member.
#pragma once

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/splitter.h>
#include <wx/treectrl.h>

#include "vpui/explorer/explorer_items.h"

namespace VP_UI {

// What the panes tell the explorer window that owns them (its toolbar and
// its commands). The explorer window implements it; tests use their own.
class ExplorerHost {
  public:
    virtual ~ExplorerHost() = default;
    virtual void OnItemSelected(bool singleFolder) = 0;
    virtual void OnNoItemSelected() = 0;
    virtual void OnFolderStatsSelected() = 0;
    virtual void OnMoveToSelected() = 0;
    virtual void OnDeleteSelected() = 0;
};

inline constexpr int kExplorePanelId = 6047;
inline constexpr int kPoolTreePanelId = 6048;
inline constexpr int kPoolContentPanelId = 6049;

// Context menu commands of the tree and of the content list.
enum : int {
    kTreeMenuUsage = 1,
    kTreeMenuMoveTo = 4,
    kTreeMenuDelete = 5,
    kListMenuUsage = 1,
    kListMenuMoveTo = 2,
    kListMenuDelete = 3,
};
struct MenuIds {
    int usage, moveTo, remove;
};
inline constexpr MenuIds kTreeMenuIds{kTreeMenuUsage, kTreeMenuMoveTo, kTreeMenuDelete};
inline constexpr MenuIds kListMenuIds{kListMenuUsage, kListMenuMoveTo, kListMenuDelete};
// Runs a menu command of those ids on the host; false for another id.
bool RunMenuCommand(ExplorerHost& host, int id, const MenuIds& ids);
// The tree's menu: "Usage..." and a separator for the root; else "Usage...",
// "Move To..." when at least two members are online, "Delete".
std::unique_ptr<wxMenu> MakeTreeMenu(bool root, unsigned onlineMembers);
// The list's menu: for a folder "Usage..." (disabled with several rows
// selected), "Move To..." (two members online), "Delete"; for anything else
// the last two.
std::unique_ptr<wxMenu> MakeListMenu(bool folder, bool severalSelected, unsigned onlineMembers);

// Lists one pool folder with the pool's members read afresh for this
// listing alone (any thread). False when the members cannot be read or the
// ambiguity setting is not one the pool knows.
bool ListPoolFolder(void* pool, const std::set<void*>& shown, const wxString& poolPath, bool listExcluded,
                    std::list<ItemInfo>* folders, std::list<ItemInfo>* others,
                    ExploredMembers* members = nullptr);

class ExplorePanel;

class PoolTreePanel : public wxTreeCtrl {
  public:
    // A folder item's pool path.
    class DirData : public wxTreeItemData {
      public:
        explicit DirData(wxString path) : m_path(std::move(path)) {}
        const wxString& Path() const { return m_path; }

      private:
        wxString m_path;
    };

    PoolTreePanel(ExplorePanel* explore, void* pool);

    void AppendSubdir(const wxTreeItemId& parent, const ItemInfo& folder);
    wxString GetPathForItem(const wxTreeItemId& item) const;
    wxString GetSelectedDirPath() const;
    // The child folder of that name (its bytes, not its label); invalid when none.
    wxTreeItemId FindChild(const wxTreeItemId& parent, const wxString& name) const;
    // Whether the item is, or holds below it, the item selected last (never
    // the root).
    bool ItemIsParentOfTheLastSelection(const wxTreeItemId& item) const;

  private:
    void OnExpandItem(wxTreeEvent& event);
    void OnSelectItem(wxTreeEvent& event);
    void OnSetFocus(wxFocusEvent& event);
    void OnRightClick(wxMouseEvent& event);
    void OnMenu(wxCommandEvent& event);

    ExplorePanel* m_explore;
    int m_driveImage = -1, m_folderImage = -1, m_openFolderImage = -1;
    wxTreeItemId m_lastSelected;
};

// The content list: virtual, over the listed folder's sorted items.
class PoolContentPanel : public wxListCtrl {
  public:
    explicit PoolContentPanel(ExplorePanel* explore);

    void DisplayItemsInPath(const wxString& poolPath);
    // The selected rows' (display name, name), in name order.
    std::vector<std::pair<wxString, wxString>> GetSelectedItems() const;
    bool NoItemIsSelected() const;
    bool OnlyASingleFolderIsSelected() const;
    const std::vector<ItemInfo>& Items() const { return m_items; }
    int SortColumn() const { return m_sortColumn; }
    bool SortDescending() const { return m_descending; }
    void SetColumnsWidth();
    void SetStoredColumnsWidth(const std::vector<int>& widths);
    // The "Name" column takes what the other columns leave of the list's
    // width, never less than its least width.
    void FitNameColumn();
    int ColumnsWidth() const;
    void SetFocusFromKbd() override;

  private:
    wxString OnGetItemText(long row, long column) const override;
    int OnGetItemColumnImage(long row, long column) const override;
    wxItemAttr* OnGetItemAttr(long row) const override;

    void OnSelectionChanged(wxListEvent& event);
    void OnActivateItem(wxListEvent& event);
    void OnSelectColumn(wxListEvent& event);
    void OnSetFocus(wxFocusEvent& event);
    void OnKillFocus(wxFocusEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnRightClick(wxMouseEvent& event);
    // A click on the list while it lacks the focus: the focus it brings
    // selects nothing of its own.
    void NoteClickBeforeFocus();
    void OnMenu(wxCommandEvent& event);
    void OnIdle(wxIdleEvent& event);
    int LeastNameWidth();
    // The widest date shown, with the column's margin.
    int DateWidth();
    void WidenDateColumnToItsRows();
    void OnColumnDragged(wxListEvent& event);
    void ReportSelection();
    long NextSelected(long after) const { return GetNextItem(after, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
    void DeselectAll();
    // Selects `row` alone and makes it the list's current row.
    void SelectOnly(long row);

    ExplorePanel* m_explore;
    std::vector<ItemInfo> m_items;
    wxString m_listedPath;
    bool m_listingFailed = false; // one row tells so
    int m_sortColumn = kColumnName;
    bool m_descending = false;
    int m_fileImage = -1, m_folderImage = -1;
    bool m_nameFills = false;        // the name column takes the list's width the others leave
    int m_seenWidth = -1;            // the list's width on screen when last seen
    bool m_clickBringsFocus = false; // a click came before the focus it gives
    mutable wxItemAttr m_rowAttr;    // the colour of the row being drawn
};

class ExplorePanel : public wxSplitterWindow {
  public:
    ExplorePanel(wxWindow* parent, ExplorerHost& host, void* pool, const std::set<void*>* shownMembers);

    // The merged listing of a pool folder; the members read for it colour
    // the items shown afterwards.
    bool ListItemsOnSelectedVolumesInPath(const wxString& poolPath, std::list<ItemInfo>* folders,
                                          std::list<ItemInfo>* others, bool listExcluded);
    wxColour GetColourForItem(const ItemInfo& item) const;
    void RefreshExplorer();
    void UpdateTreePanelRootName();
    bool SelectSubdirInTreePanel(const wxString& name);
    void OpenFile(const wxString& folder, const wxString& name);
    void DisplayItemsInPath(const wxString& poolPath) { m_content->DisplayItemsInPath(poolPath); }
    wxString GetSelectedPathInTreePanel() const { return m_tree->GetSelectedDirPath(); }
    std::vector<std::pair<wxString, wxString>> GetSelectedItemsInContentPanel() const
    {
        return m_content->GetSelectedItems();
    }
    wxArrayString GetPathsOfSelectedItems() const;
    wxString GetPathOfSelectedSingleFolder() const;
    void ItemSelected(bool singleFolder) { m_host.OnItemSelected(singleFolder); }
    void NoItemSelected() { m_host.OnNoItemSelected(); }
    ExplorerHost& Host() { return m_host; }
    void OnChildFocus(wxWindow* child) { m_lastFocused = child; }
    void SetFocusToLastFocusedChild();
    void SetInitialFocus();
    void* GetHandleToExploredPool() const { return m_pool; }
    unsigned OnlineMembers() const;

    PoolTreePanel* Tree() const { return m_tree; }
    PoolContentPanel* Content() const { return m_content; }
    int GetContentPanelColumnsCount() const { return m_content->GetColumnCount(); }
    std::vector<int> GetContentPanelColumnsWidth() const;
    void SetContentPanelColumnsWidth() { m_content->SetColumnsWidth(); }
    void SetStoredContentPanelColumnsWidth(const std::vector<int>& widths)
    {
        m_content->SetStoredColumnsWidth(widths);
    }

  private:
    ExplorerHost& m_host;
    void* m_pool;
    const std::set<void*>* m_shown;
    PoolTreePanel* m_tree = nullptr;
    PoolContentPanel* m_content = nullptr;
    wxWindow* m_lastFocused = nullptr;
    ExploredMembers m_members;
};

} // namespace VP_UI
