// The check-box list's row store and its per-row records.
#include "vpui/controls/checked_list_model.h"

namespace VP_UI {

void CheckedListModel::AppendRow(const wxVector<wxVariant>& values, std::unique_ptr<wxClientData> data)
{
    RowAttr record;
    record.data = std::move(data);
    m_rows.push_back(std::move(record));
    AppendItem(values);
}

void CheckedListModel::DeleteAllRows()
{
    // The records go last, so a query that arrives while the rows are being removed still finds
    // them.
    DeleteAllItems();
    m_rows.clear();
}

void CheckedListModel::SetItemEnabled(unsigned row, bool enabled)
{
    if (row >= m_rows.size())
        return;
    m_rows[row].enabled = enabled;
    // The view keeps no link to the record; this notification makes it ask for the row's state
    // again.
    RowChanged(row);
}

bool CheckedListModel::GetItemEnabled(unsigned row) const
{
    // A row without a record counts as enabled.
    return row >= m_rows.size() || m_rows[row].enabled;
}

void CheckedListModel::SetItemColour(unsigned row, const wxColour& colour)
{
    if (row >= m_rows.size())
        return;
    m_rows[row].colour = colour;
    RowChanged(row);
}

void CheckedListModel::SetItemClientData(unsigned row, std::unique_ptr<wxClientData> data)
{
    // Replacing the pointer deletes the old data. For a row out of range the new data is deleted
    // on return.
    if (row < m_rows.size())
        m_rows[row].data = std::move(data);
}

wxClientData* CheckedListModel::GetItemClientData(unsigned row) const
{
    // The record keeps ownership: the pointer is valid until the data is replaced or the rows are
    // deleted.
    return row < m_rows.size() ? m_rows[row].data.get() : nullptr;
}

bool CheckedListModel::GetAttrByRow(unsigned row, unsigned /*col*/, wxDataViewItemAttr& attr) const
{
    // False leaves the row with the view's default look.
    if (row >= m_rows.size() || !m_rows[row].colour.IsOk() || m_rows[row].colour.Alpha() == 0)
        return false;
    attr.SetColour(m_rows[row].colour);
    return true;
}

bool CheckedListModel::IsEnabledByRow(unsigned row, unsigned col) const
{
    return col != 0 || GetItemEnabled(row);
}

} // namespace VP_UI
