// The check-box list: construction, rows, columns, checks and the dispatcher
// that turns the view's own events into CheckedListEvents.
#include "vpui/controls/checked_list_ctrl.h"

namespace VP_UI {

// Listens to the view's value changes and activations and posts the list's
// own events to the list (queued; they then travel to the parents).
class CheckedListEventsDispatcher {
  public:
    explicit CheckedListEventsDispatcher(CheckedListCtrl& list) : m_list(list)
    {
        list.Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, &CheckedListEventsDispatcher::OnValueChanged, this);
        list.Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &CheckedListEventsDispatcher::OnItemActivated, this);
    }
    ~CheckedListEventsDispatcher()
    {
        m_list.Unbind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, &CheckedListEventsDispatcher::OnValueChanged, this);
        m_list.Unbind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &CheckedListEventsDispatcher::OnItemActivated, this);
    }

  private:
    void OnValueChanged(wxDataViewEvent& event)
    {
        event.Skip();
        // GTK reports CheckItem's changes like the user's: only clicks count.
        if (m_list.m_settingChecks || event.GetColumn() != 0 || !event.GetItem().IsOk())
            return;
        const unsigned row = m_list.GetStore()->GetRow(event.GetItem());
        if (!m_list.IsEnabled(row))
            return;
        Post(m_list.IsChecked(row) ? vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED
                                   : vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED,
             row);
    }
    void OnItemActivated(wxDataViewEvent& event)
    {
        event.Skip();
        if (event.GetItem().IsOk())
            Post(vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED, m_list.GetStore()->GetRow(event.GetItem()));
    }
    void Post(wxEventType type, unsigned row)
    {
        CheckedListEvent event(m_list.GetId(), type, row);
        event.SetEventObject(m_list.AsWindow());
        m_list.AddPendingEvent(event);
    }

    CheckedListCtrl& m_list;
};

CheckedListCtrl::CheckedListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                 long style, const wxValidator& validator)
{
    // The view's own creation, with this list's store in place of the default.
    wxDataViewCtrl::Create(parent, id, pos, size, style, validator);
    auto* store = new CheckedListModel;
    AssociateModel(store);
    store->DecRef();

    // Activatable: GTK's toggle renderer takes clicks only in that mode.
    auto* renderer =
        new wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_ACTIVATABLE, wxDVR_DEFAULT_ALIGNMENT);
    // As wide as the view's own check box with its padding: a width taken
    // from another control cut the box at the list's left edge.
    auto* column = new wxDataViewColumn(wxString(), renderer, 0, wxCOL_WIDTH_AUTOSIZE, wxALIGN_CENTER,
                                        (style & wxDV_NO_HEADER) ? wxDATAVIEW_COL_RESIZABLE : 0);
    wxDataViewListCtrl::AppendColumn(column, "bool");
    DisableColumnReordering();

    m_dispatcher = std::make_unique<CheckedListEventsDispatcher>(*this);
}

CheckedListCtrl::~CheckedListCtrl()
{
    m_dispatcher.reset();
}

void CheckedListCtrl::DisableColumnReordering()
{
    for (unsigned i = 0; i < wxDataViewListCtrl::GetColumnCount(); ++i)
        GetColumn(i)->SetReorderable(false);
}

void CheckedListCtrl::AppendColumn(const wxString& title)
{
    GetStore()->AppendColumn("string");
    const auto modelColumn = static_cast<unsigned>(GetStore()->m_cols.size() - 1);
    wxDataViewCtrl::AppendColumn(
        new wxDataViewColumn(title, new wxDataViewTextRenderer("string", wxDATAVIEW_CELL_INERT), modelColumn,
                             wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE));
}

unsigned CheckedListCtrl::GetColumnCount() const
{
    const unsigned view = wxDataViewListCtrl::GetColumnCount();
    return view == 0 ? 0 : view - 1;
}

int CheckedListCtrl::GetColumnWidth(unsigned column) const
{
    const int width =
        column == 0 ? GetColumn(0)->GetWidth() + GetColumn(1)->GetWidth() : GetColumn(column + 1)->GetWidth();
    return width + 4;
}

void CheckedListCtrl::SetColumnWidth(unsigned column, int width)
{
    GetColumn(column + 1)->SetWidth(width);
}

void CheckedListCtrl::AppendItem(const std::vector<wxVariant>& texts, wxClientData* data)
{
    std::unique_ptr<wxClientData> owned(data);
    wxVector<wxVariant> values;
    values.push_back(wxVariant(false));
    for (const wxVariant& text : texts)
        values.push_back(text);
    GetStore()->AppendRow(values, std::move(owned));
}

void CheckedListCtrl::DeleteAllItems()
{
    GetStore()->DeleteAllRows();
}

std::uint32_t CheckedListCtrl::GetItemCount() const
{
    return GetStore()->GetItemCount();
}

void CheckedListCtrl::SetItemText(unsigned row, unsigned column, const wxString& text)
{
    SetTextValue(text, row, column + 1);
}

wxString CheckedListCtrl::GetItemText(unsigned row, unsigned column) const
{
    return GetTextValue(row, column + 1);
}

void CheckedListCtrl::SetItemData(unsigned row, wxClientData* data)
{
    GetStore()->SetItemClientData(row, std::unique_ptr<wxClientData>(data));
}

wxClientData* CheckedListCtrl::GetItemData(unsigned row) const
{
    return GetStore()->GetItemClientData(row);
}

void CheckedListCtrl::CheckItem(unsigned row, bool checked)
{
    m_settingChecks = true;
    SetToggleValue(checked, row, 0);
    m_settingChecks = false;
}

bool CheckedListCtrl::IsChecked(unsigned row) const
{
    return GetToggleValue(row, 0);
}

std::uint32_t CheckedListCtrl::GetCheckedItemCount() const
{
    std::uint32_t count = 0;
    for (unsigned row = 0; row < GetItemCount(); ++row)
        count += IsChecked(row) ? 1 : 0;
    return count;
}

void CheckedListCtrl::EnableItem(unsigned row, bool enabled)
{
    GetStore()->SetItemEnabled(row, enabled);
}

bool CheckedListCtrl::IsEnabled(unsigned row) const
{
    return GetStore()->GetItemEnabled(row);
}

void CheckedListCtrl::SetItemTextColour(unsigned row, const wxColour& colour)
{
    GetStore()->SetItemColour(row, colour);
}

int CheckedListCtrl::GetSelectedItem() const
{
    return GetSelectedRow();
}

std::size_t CheckedListCtrl::GetSelectedItems(std::vector<unsigned>& rows) const
{
    rows.clear();
    wxDataViewItemArray items;
    GetSelections(items);
    for (const wxDataViewItem& item : items)
        rows.push_back(GetStore()->GetRow(item));
    return rows.size();
}

void CheckedListCtrl::SmartToggleSelectedItems()
{
    std::vector<unsigned> rows;
    GetSelectedItems(rows);
    bool target = false;
    for (unsigned row : rows)
        target = target || !IsChecked(row);
    for (unsigned row : rows)
        if (IsEnabled(row))
            CheckItem(row, target);
}

int CheckedListCtrl::GetRowHeight(unsigned row) const
{
    // GTK measures the rows of a realized view only: asked earlier it
    // complains and the toolkit answers with a rectangle it never filled.
    // Shown is not realized: a window the toolkit shows once the window
    // manager has told the size of its frame is shown long before that.
    if (!m_realized || !IsShownOnScreen())
        return 0;
    return GetItemRect(GetStore()->GetItem(row), GetColumn(0)).height;
}

void CheckedListCtrl::GTKHandleRealized()
{
    wxDataViewListCtrl::GTKHandleRealized();
    // The view inside is realized as this is mapped, before anything can ask.
    m_realized = true;
}

CheckedListModel* CheckedListCtrl::GetStore() const
{
    return static_cast<CheckedListModel*>(const_cast<wxDataViewListStore*>(wxDataViewListCtrl::GetStore()));
}

} // namespace VP_UI
