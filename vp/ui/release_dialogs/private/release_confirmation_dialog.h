// The question of a release that left items on the members being released:
// the items (member, folder, name, why) and the choice to continue anyway
// (5100), retry (5116) or abort (5101, also the close box and Escape).
#pragma once

#include <wx/dialog.h>
#include <wx/listctrl.h>

#include <array>

#include "vpui/release/release_report.h"

namespace VP_UI {

class ReleaseConfirmationDialog : public wxDialog {
  public:
    static const wxString ExplanatoryText;
    static const std::array<wxString, 4> aColumnLabels;
    static const std::array<int, 4> aMaxColumnWidths;

    // The report is read here only; it stays its owner's.
    ReleaseConfirmationDialog(wxWindow* parent, const ReleaseReportData* report);

    wxListView* GetItemsList() const { return m_list; }

  private:
    void InsertItemsIntoList(const ReleaseReportData& report);
    void SetListAndColumnDimensions(std::size_t items);
    void OnRetryClicked(wxCommandEvent& event);

    wxListView* m_list = nullptr;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI
