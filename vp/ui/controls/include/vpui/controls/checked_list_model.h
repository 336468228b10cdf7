// The check-box list's row store: the rows' values plus one record per row
// (text colour, enabled flag, client data) that follows the rows.
#pragma once

#include <wx/clntdata.h>
#include <wx/colour.h>
#include <wx/dataview.h>

#include <memory>
#include <vector>

namespace VP_UI {

class CheckedListModel : public wxDataViewListStore {
  public:
    struct RowAttr {
        wxColour colour{0, 0, 0, 0}; // alpha 0: no colour of its own
        bool enabled = true;
        std::unique_ptr<wxClientData> data;
    };

    // The row's record comes first, so the view finds it for the new row.
    void AppendRow(const wxVector<wxVariant>& values, std::unique_ptr<wxClientData> data);
    // Rows and records go together.
    void DeleteAllRows();

    void SetItemEnabled(unsigned row, bool enabled);
    bool GetItemEnabled(unsigned row) const;
    void SetItemColour(unsigned row, const wxColour& colour);
    void SetItemClientData(unsigned row, std::unique_ptr<wxClientData> data);
    wxClientData* GetItemClientData(unsigned row) const;

    bool GetAttrByRow(unsigned row, unsigned col, wxDataViewItemAttr& attr) const override;
    // A disabled row's check box cannot be toggled (its text stays enabled).
    bool IsEnabledByRow(unsigned row, unsigned col) const override;

  private:
    std::vector<RowAttr> m_rows;
};

} // namespace VP_UI
