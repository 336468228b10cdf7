// The release confirmation.
#include "private/release_confirmation_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <numeric>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// The button names quoted here are the labels the constructor gives its three buttons, so a change
// to one needs the same change to the other.
const wxString ReleaseConfirmationDialog::ExplanatoryText = wxS(
    "Choose 'Continue Anyway' to forcefully release the members from the pool. Applications using these "
    "files may fail or lose data.\nChoose 'Retry Release' to retry migrating the files (except files that "
    "are ambiguous).\nChoose 'Abort' to stop the operation without removing any members from the pool.");
// The order is the column order: InsertItemsIntoList fills these columns by fixed index, 0 to 3.
const std::array<wxString, 4> ReleaseConfirmationDialog::aColumnLabels = {
    wxS("Pooled Volume"), wxS("In Folder"), wxS("Name"), wxS("Status")};
const std::array<int, 4> ReleaseConfirmationDialog::aMaxColumnWidths = {100, 270, 170, 100};

namespace {

constexpr std::size_t kRowsWithoutScrolling = 20;
constexpr int kScrollBarRoom = 18;

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(ReleaseConfirmationDialog, wxDialog)
    EVT_BUTTON(wxID_RETRY, ReleaseConfirmationDialog::OnRetryClicked)
wxEND_EVENT_TABLE()
    // clang-format on

    ReleaseConfirmationDialog::ReleaseConfirmationDialog(wxWindow* parent, const ReleaseReportData* report)
    : wxDialog(parent, wxID_ANY, wxS("Release - Some Files Could Not Be Migrated"))
{
    // A null report shows an empty list with Retry enabled. `shown` is only a reference, so
    // `empty` has to live as long as the constructor uses it.
    const ReleaseReportData empty;
    const ReleaseReportData& shown = report != nullptr ? *report : empty;

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(nStandardPlatformMargin);
    sizer->Add(new wxStaticText(this, wxID_ANY, ExplanatoryText), 0, wxLEFT | wxRIGHT,
               nStandardPlatformMargin);
    sizer->AddSpacer(15);
    m_list = new wxListView(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER);
    // The columns must exist before rows are filled and widths are set, since both address them by
    // index.
    for (std::size_t column = 0; column < aColumnLabels.size(); ++column)
        m_list->AppendColumn(aColumnLabels[column], wxLIST_FORMAT_LEFT, -1);
    InsertItemsIntoList(shown);
    // This sets the list's minimum size, which SetSizerAndFit below uses to size the dialog.
    SetListAndColumnDimensions(shown.items.size());
    sizer->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, nStandardPlatformMargin);
    sizer->AddSpacer(nStandardPlatformMargin);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, wxS("Continue Anyway")), 0, wxRIGHT, nStandardPlatformMargin);
    auto* retry = new wxButton(this, wxID_RETRY, wxS("Retry Release"));
    buttons->Add(retry, 0, wxRIGHT, nStandardPlatformMargin);
    auto* abort = new wxButton(this, wxID_CANCEL, wxS("Abort"));
    buttons->Add(abort);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxTOP | wxBOTTOM | wxRIGHT, nStandardPlatformMargin);

    if (shown.retryDisabled)
        retry->Disable();
    // Enter pressed without choosing a button aborts, rather than forcing the release.
    abort->SetDefault();
    abort->SetFocus();
    SetSizerAndFit(sizer);
}

void ReleaseConfirmationDialog::InsertItemsIntoList(const ReleaseReportData& report)
{
    for (const ReleaseReportData::Item& item : report.items) {
        // Inserting at the current count appends, so rows keep the report's order; the returned
        // row index addresses the other three cells.
        const long row = m_list->InsertItem(m_list->GetItemCount(), item.member);
        m_list->SetItem(row, 1, item.folder);
        m_list->SetItem(row, 2, item.name);
        m_list->SetItem(row, 3, item.status);
    }
}

void ReleaseConfirmationDialog::SetListAndColumnDimensions(std::size_t items)
{
    for (std::size_t column = 0; column < aMaxColumnWidths.size(); ++column)
        m_list->SetColumnWidth(static_cast<long>(column), aMaxColumnWidths[column]);
    // The widths add up to 640, so the list is at least 644 wide.
    int width = std::accumulate(aMaxColumnWidths.begin(), aMaxColumnWidths.end(), 0) + 4;
    int height = -1;
    // Up to three items keep the default height of -1. With a text height of 15, 5 items give 5 *
    // 16 + 22 = 102; from 20 items on it stays at 342.
    if (items > 3) {
        const int rows = static_cast<int>(std::min(items, kRowsWithoutScrolling));
        height = rows * (GetTextSize(wxS("I"), m_list).y + 1) + 22;
    }
    // From 21 items on the list scrolls vertically, and the extra 18 (662 in all) keeps the scroll
    // bar from covering the columns.
    if (items > kRowsWithoutScrolling)
        width += kScrollBarRoom;
    m_list->SetMinSize(wxSize(width, height));
}

void ReleaseConfirmationDialog::OnRetryClicked(wxCommandEvent& /*event*/)
{
    // wxDialog closes by itself for wxID_OK and wxID_CANCEL but not for wxID_RETRY, so this
    // handler passes that code to ShowModal's caller.
    EndModal(wxID_RETRY);
}

} // namespace VP_UI
