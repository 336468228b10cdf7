// The content list of the selected folder: a virtual list over the folder's
// sorted items, so a folder of any size costs no per-row control calls.
#include <sys/stat.h>

#include <utility>

#include <wx/imaglist.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "qx/qx_log.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/explorer/explore_panel.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

const char* const kColumnLabels[kColumnCount] = {"", "Name", "Size", "Date Modified", "Pool Member"};

} // namespace

PoolContentPanel::PoolContentPanel(ExplorePanel* explore)
    : wxListCtrl(explore, kPoolContentPanelId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL),
      m_explore(explore)
{
    for (int c = 0; c < kColumnCount; ++c)
        InsertColumn(c, wxString::FromUTF8(kColumnLabels[c]));
    if (g_resources.explorerFile.IsOk() && g_resources.explorerFolder.IsOk()) {
        auto* list = new wxImageList(16, 16);
        m_fileImage = list->Add(wxBitmap(g_resources.explorerFile.Scale(16, 16)));
        m_folderImage = list->Add(wxBitmap(g_resources.explorerFolder.Scale(16, 16)));
        AssignImageList(list, wxIMAGE_LIST_SMALL);
    }
    Bind(wxEVT_LIST_ITEM_SELECTED, &PoolContentPanel::OnSelectionChanged, this, kPoolContentPanelId);
    Bind(wxEVT_LIST_ITEM_DESELECTED, &PoolContentPanel::OnSelectionChanged, this, kPoolContentPanelId);
    Bind(wxEVT_LIST_ITEM_ACTIVATED, &PoolContentPanel::OnActivateItem, this, kPoolContentPanelId);
    Bind(wxEVT_LIST_COL_CLICK, &PoolContentPanel::OnSelectColumn, this, kPoolContentPanelId);
    Bind(wxEVT_LEFT_DOWN, &PoolContentPanel::OnLeftDown, this);
    Bind(wxEVT_RIGHT_DOWN, &PoolContentPanel::OnRightClick, this);
    Bind(wxEVT_SET_FOCUS, &PoolContentPanel::OnSetFocus, this);
    Bind(wxEVT_KILL_FOCUS, &PoolContentPanel::OnKillFocus, this);
    Bind(wxEVT_MENU, &PoolContentPanel::OnMenu, this);
    Bind(wxEVT_IDLE, &PoolContentPanel::OnIdle, this);
    Bind(wxEVT_LIST_COL_END_DRAG, &PoolContentPanel::OnColumnDragged, this);
}

void PoolContentPanel::DisplayItemsInPath(const wxString& poolPath)
{
    wxBusyCursor busy;
    // The selection belongs to items: the same names stay selected when the
    // same folder is listed again (another order, a refresh).
    std::set<wxString> selected;
    if (poolPath == m_listedPath)
        for (const auto& [display, name] : GetSelectedItems())
            selected.insert(name);
    m_listedPath = poolPath;
    DeselectAll();
    m_items.clear();
    m_listingFailed = false;
    std::list<ItemInfo> folders, others;
    if (m_explore->ListItemsOnSelectedVolumesInPath(poolPath, &folders, &others, false)) {
        m_items = SortItemsByColumn(std::move(others), std::move(folders), m_sortColumn, m_descending);
    } else {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to list the subdirs in path %s",
               VP::DisplayTextOfPath(poolPath).c_str());
        m_items.emplace_back();
    }
    m_listingFailed = m_items.size() == 1 && m_items.front().name.empty();
    SetItemCount(static_cast<long>(m_items.size()));
    WidenDateColumnToItsRows();
    // The kept selection may sit on other rows now: the current row follows
    // it, or the user's next click would add to it (see SelectOnly).
    long first = -1;
    for (std::size_t row = 0; row < m_items.size() && !selected.empty(); ++row)
        if (selected.count(m_items[row].name)) {
            const long kept = static_cast<long>(row);
            SetItemState(kept, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            if (first == -1)
                first = kept;
        }
    if (first != -1)
        SetItemState(first, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    Refresh();
}

wxString PoolContentPanel::OnGetItemText(long row, long column) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_items.size())
        return wxString();
    if (m_listingFailed)
        return column == kColumnImage ? wxString(wxS("Error showing folder contents")) : wxString();
    return ItemColumnText(m_items[static_cast<std::size_t>(row)], static_cast<int>(column));
}

int PoolContentPanel::OnGetItemColumnImage(long row, long column) const
{
    if (column != kColumnImage || m_listingFailed || row < 0 ||
        static_cast<std::size_t>(row) >= m_items.size())
        return -1;
    const ItemInfo& item = m_items[static_cast<std::size_t>(row)];
    return item.folder && !item.package ? m_folderImage : m_fileImage;
}

wxItemAttr* PoolContentPanel::OnGetItemAttr(long row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_items.size())
        return nullptr;
    m_rowAttr.SetTextColour(m_explore->GetColourForItem(m_items[static_cast<std::size_t>(row)]));
    return &m_rowAttr;
}

std::vector<std::pair<wxString, wxString>> PoolContentPanel::GetSelectedItems() const
{
    std::vector<std::pair<wxString, wxString>> selected;
    for (long row = NextSelected(-1); row != -1; row = NextSelected(row))
        if (static_cast<std::size_t>(row) < m_items.size())
            selected.emplace_back(m_items[static_cast<std::size_t>(row)].displayName,
                                  m_items[static_cast<std::size_t>(row)].name);
    std::sort(selected.begin(), selected.end());
    return selected;
}

bool PoolContentPanel::NoItemIsSelected() const
{
    return GetSelectedItemCount() == 0;
}

bool PoolContentPanel::OnlyASingleFolderIsSelected() const
{
    if (GetSelectedItemCount() != 1)
        return false;
    const long row = NextSelected(-1);
    if (row < 0 || static_cast<std::size_t>(row) >= m_items.size())
        return false;
    return PoolPathIsFolder(VP::GetItemFullPath(m_explore->GetSelectedPathInTreePanel(),
                                                m_items[static_cast<std::size_t>(row)].name));
}

void PoolContentPanel::ReportSelection()
{
    if (NoItemIsSelected())
        m_explore->NoItemSelected();
    else
        m_explore->ItemSelected(OnlyASingleFolderIsSelected());
}

void PoolContentPanel::OnSelectionChanged(wxListEvent&)
{
    ReportSelection();
}

void PoolContentPanel::OnActivateItem(wxListEvent& event)
{
    const long row = event.GetIndex();
    if (row < 0 || static_cast<std::size_t>(row) >= m_items.size()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "No fs name associated for the selected item");
        return;
    }
    const wxString folder = m_explore->GetSelectedPathInTreePanel();
    if (folder.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the path of the dir selected in the tree panel");
        return;
    }
    const wxString name = m_items[static_cast<std::size_t>(row)].name;
    const wxString path = VP::GetItemFullPath(folder, name);
    if (!PoolPathIsFolder(path) || VP::OSXPathIsPackagedDir(path))
        m_explore->OpenFile(folder, name);
    else
        m_explore->SelectSubdirInTreePanel(name);
}

void PoolContentPanel::OnSelectColumn(wxListEvent& event)
{
    const int column = event.GetColumn();
    if (column < 0 || column >= kColumnCount) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Got incorrect index for selected column: %d", column);
        return;
    }
    m_descending = column == m_sortColumn && !m_descending;
    m_sortColumn = column;
    DisplayItemsInPath(m_explore->GetSelectedPathInTreePanel());
}

void PoolContentPanel::OnSetFocus(wxFocusEvent& event)
{
    m_explore->OnChildFocus(this);
    // The focus that a click brings leaves the selection to the click: in a
    // window that was not active the toolkit sends it after the click, so
    // row 0 chosen here would stay selected beside, or instead of, what the
    // click chose (a click on no row at all).
    const bool byClick = std::exchange(m_clickBringsFocus, false);
    if (!byClick && GetItemCount() > 0 && GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED) == -1) {
        const long first = NextSelected(-1);
        if (first != -1) {
            SetItemState(first, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
        } else {
            SetItemState(0, wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED,
                         wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED);
        }
    }
    ReportSelection();
    event.Skip();
}

void PoolContentPanel::OnKillFocus(wxFocusEvent& event)
{
    m_clickBringsFocus = false;
    event.Skip();
}

void PoolContentPanel::NoteClickBeforeFocus()
{
    if (!HasFocus())
        m_clickBringsFocus = true;
}

void PoolContentPanel::OnLeftDown(wxMouseEvent& event)
{
    NoteClickBeforeFocus();
    event.Skip();
}

void PoolContentPanel::SetFocusFromKbd()
{
    SetFocus();
    if (GetSelectedItemCount() == 0 && GetItemCount() > 0)
        SelectOnly(0);
}

void PoolContentPanel::DeselectAll()
{
    for (long row = NextSelected(-1); row != -1; row = NextSelected(row))
        SetItemState(row, 0, wxLIST_STATE_SELECTED);
}

// The toolkit's list takes a lone selected row for its current row: a plain
// click clears only the current row before selecting the clicked one. A row
// selected here without becoming current would stay selected beside it, and
// Delete would then take both.
void PoolContentPanel::SelectOnly(long row)
{
    DeselectAll();
    SetItemState(row, wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED,
                 wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED);
}

void PoolContentPanel::OnRightClick(wxMouseEvent& event)
{
    int flags = 0;
    const long row = HitTest(event.GetPosition(), flags);
    NoteClickBeforeFocus();
    SetFocus();
    if (GetSelectedItemCount() <= 1) {
        if (row < 0) {
            DeselectAll();
            return;
        }
        SelectOnly(row);
    }
    if (row < 0 || static_cast<std::size_t>(row) >= m_items.size())
        return;
    const wxString folder = m_explore->GetSelectedPathInTreePanel();
    if (folder.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the path of the dir selected in the tree panel");
        return;
    }
    const bool isFolder =
        PoolPathIsFolder(VP::GetItemFullPath(folder, m_items[static_cast<std::size_t>(row)].name));
    const auto menu = MakeListMenu(isFolder, GetSelectedItemCount() > 1, m_explore->OnlineMembers());
    PopupMenu(menu.get(), event.GetPosition());
}

void PoolContentPanel::OnMenu(wxCommandEvent& event)
{
    if (!RunMenuCommand(m_explore->Host(), event.GetId(), kListMenuIds))
        event.Skip();
}

void PoolContentPanel::SetColumnsWidth()
{
    const auto width = [this](const char* text) {
        return GetTextSize(wxString::FromUTF8(text), this).GetWidth();
    };
    SetColumnWidth(kColumnSize, static_cast<int>(2.75 * width("Size")));
    SetColumnWidth(kColumnDate, DateWidth());
    SetColumnWidth(kColumnImage, 2 * width("vol"));
    SetColumnWidth(kColumnMember, 2 * width("Pool Member"));
    FitNameColumn();
    m_nameFills = true;
    m_seenWidth = -1;
}

int PoolContentPanel::DateWidth()
{
    // The widest date the rows show, as they show it; today's date when
    // they show none.
    int widest = GetTextSize(wxDateTime::Now().Format(wxDefaultDateTimeFormat), this).GetWidth();
    for (const ItemInfo& item : m_items)
        widest = std::max(widest, GetTextSize(ItemColumnText(item, kColumnDate), this).GetWidth());
    return widest + 12;
}

void PoolContentPanel::WidenDateColumnToItsRows()
{
    const int date = DateWidth();
    if (date <= GetColumnWidth(kColumnDate))
        return;
    SetColumnWidth(kColumnDate, date);
    if (m_nameFills)
        FitNameColumn();
}

int PoolContentPanel::LeastNameWidth()
{
    return 4 * GetTextSize(_("Name"), this).GetWidth();
}

int PoolContentPanel::ColumnsWidth() const
{
    int sum = 0;
    for (int c = 0; c < kColumnCount; ++c)
        sum += GetColumnWidth(c);
    return sum;
}

void PoolContentPanel::FitNameColumn()
{
    const int rest = GetClientSize().GetWidth() - (ColumnsWidth() - GetColumnWidth(kColumnName));
    // The explorer frame grows when the name needs more (its own job).
    SetColumnWidth(kColumnName, std::max(rest, LeastNameWidth()));
}

void PoolContentPanel::SetStoredColumnsWidth(const std::vector<int>& widths)
{
    for (int c = 0; c < kColumnCount && static_cast<std::size_t>(c) < widths.size(); ++c)
        SetColumnWidth(c, widths[static_cast<std::size_t>(c)]);
    m_nameFills = false;
}

void PoolContentPanel::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // Widths are true only once the list is on screen (GTK gives it no width
    // for a moment while a window is maximized). From then on, columns that
    // fill the list keep filling it as it is resized (a maximized window
    // widens the name column); columns the user sized stay as they are.
    if (!IsShownOnScreen())
        return;
    const int width = GetClientSize().GetWidth();
    if (width <= 0 || width == m_seenWidth)
        return;
    if (m_seenWidth < 0 && !m_nameFills)
        m_nameFills = ColumnsWidth() == width; // stored widths that filled the list
    if (m_nameFills)
        FitNameColumn();
    m_seenWidth = width;
}

void PoolContentPanel::OnColumnDragged(wxListEvent& event)
{
    event.Skip();
    m_nameFills = false;
}

} // namespace VP_UI
