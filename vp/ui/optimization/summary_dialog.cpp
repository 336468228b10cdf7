// The optimization summary dialog: its two layouts, the member rows and
// their column clicks, the warnings and the answer to the optimization
// dialog.
#include "private/summary_dialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "qx/qx_log.h"
#include "vplib/vp_text_forms.h"
#include "vpui/optimization/optimization_dialog.h"
#include "vpui/shell/item_helpers.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

namespace {

// Shows what an optimization will do or has done, and carries the user's answer back to the
// optimization dialog. The constructor chooses between the summary and a short information when an
// analysis found nothing; the opener then lists the members, sizes the columns, sets the times and
// adds the warnings before showing it. Column clicks sort m_members again and refill the list. The
// closing buttons end in DoCloseDialog, which answers m_parent, and through it the waiting engine
// thread, and destroys this dialog.
const char* const awcOptimizedVolumesColumnLabels[kMemberColumnCount] = {"Pool Member", "Before", "After"};
// Positions in the image list, so ShowWarningMessages must add the warning icon first and the
// blank second.
constexpr int kWarningImage = 0;
constexpr int kBlankImage = 1;
constexpr int kIconSize = 16;

// A 16 x 16 image of the list's background, so that continuation rows line
// up under the first row's text.
wxBitmap BlankImage()
{
    wxBitmap blank(kIconSize, kIconSize);
    if (!blank.IsOk())
        return wxBitmap();
    wxMemoryDC dc(blank);
    dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW), wxBRUSHSTYLE_SOLID));
    dc.Clear();
    // A bitmap must be out of its device context before it is used elsewhere, here in the image
    // list.
    dc.SelectObject(wxNullBitmap);
    return blank;
}

// The warnings list takes no keyboard or mouse input.
void SwallowInput(wxWindow* window)
{
    // A wx handler that does not call Skip ends the event, so these empty ones keep it from the
    // native list.
    window->Bind(wxEVT_KEY_DOWN, [](wxKeyEvent&) {});
    for (const auto& type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DCLICK, wxEVT_MIDDLE_DOWN,
                             wxEVT_MIDDLE_UP, wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP,
                             wxEVT_RIGHT_DCLICK, wxEVT_MOTION, wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW})
        window->Bind(type, [](wxMouseEvent&) {});
    // GTK's list draws its rows in a window of its own, which gets the input.
    for (wxWindow* child : window->GetChildren())
        SwallowInput(child);
}

} // namespace

SummaryDialog::SummaryDialog(OptimizationDialog* parent, const wxString& title, bool analysis,
                             const wxString& reportPath, int files, int otherFiles,
                             const OptimizedVolumes& members)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxCAPTION), m_parent(parent),
      m_analysis(analysis), m_reportPath(reportPath), m_files(files), m_otherFiles(otherFiles),
      m_members(members)
{
    // Counts of 0 and 0 after an analysis mean nothing to do; 0 files with 3 excluded ones still
    // get the summary. After the moves the summary is built whatever the counts. The information
    // layout leaves the lists null, so the caller must not fill them then.
    if (m_analysis && m_files <= 0 && m_otherFiles <= 0) {
        MakeNoOptimizationNeededLayout();
        const wxScopedCharBuffer name = m_parent->GetPoolName().utf8_str();
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO | QX_LOG_USER, "Optimization of pool %s finished successfully.",
               name.data());
    } else {
        MakeSummaryLayout();
    }
    // wxID_OK is Continue, the final Close and the information's OK alike; DoCloseDialog tells an
    // analysis from a final report by m_analysis.
    Bind(wxEVT_BUTTON, &SummaryDialog::OnContinue, this, wxID_OK);
    Bind(wxEVT_BUTTON, &SummaryDialog::OnAbort, this, wxID_CANCEL);
    Bind(wxEVT_BUTTON, &SummaryDialog::OnViewDetailedReport, this, kViewDetailedReportId);
    CenterWindowOnScreen(this);
}

void SummaryDialog::MakeSummaryLayout()
{
    const int margin = nStandardPlatformMargin;
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(margin);
    auto* title = new wxStaticText(
        this, wxID_ANY, m_analysis ? "Expected free space distribution" : "Free space distribution");
    column->Add(title, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
    column->AddSpacer(6);

    m_membersList = new wxListView(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME);
    for (int c = 0; c < kMemberColumnCount; ++c)
        m_membersList->AppendColumn(awcOptimizedVolumesColumnLabels[c]);
    m_sortColumn = kMemberColumn;
    m_reversed = false;
    m_membersList->Bind(wxEVT_LIST_COL_CLICK, &SummaryDialog::OnOptimizedVolumesColumnClick, this);
    column->Add(m_membersList, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
    column->AddSpacer(margin);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, m_analysis ? "Estimates" : "Brief Report");
    box->AddSpacer(2);
    if (!m_analysis) {
        // Made for the final report alone, so SetStartTimeAndDurationTxt must not be called on an
        // analysis summary.
        m_startTimeLabel = new wxStaticText(box->GetStaticBox(), wxID_ANY, "Start time: ");
        box->Add(m_startTimeLabel);
    }
    m_durationLabel =
        new wxStaticText(box->GetStaticBox(), wxID_ANY, m_analysis ? "Expected duration: " : "Duration: ");
    box->Add(m_durationLabel);
    box->Add(new wxStaticText(box->GetStaticBox(), wxID_ANY,
                              wxString::Format(m_analysis ? "Expected number of files to be moved: %d"
                                                          : "Number of moved files: %d",
                                               m_files)));
    box->Add(new wxStaticText(box->GetStaticBox(), wxID_ANY,
                              wxString::Format(m_analysis ? "Number of excluded files: %d"
                                                          : "Number of files that could not be moved: %d",
                                               m_otherFiles)));
    column->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
    column->AddSpacer(margin);

    auto* warningsTitle = new wxStaticText(this, wxID_ANY, "Warnings");
    warningsTitle->SetForegroundColour(title->GetForegroundColour());
    column->Add(warningsTitle, 0, wxLEFT | wxRIGHT, margin);
    m_warningsList = new wxListView(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL | wxBORDER_THEME);
    m_warningsList->AppendColumn(wxString());
    SwallowInput(m_warningsList);
    column->Add(m_warningsList, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kViewDetailedReportId, "View Detailed Report..."), 0, wxRIGHT,
                 10 * margin);
    buttons->AddStretchSpacer();
    if (m_analysis) {
        buttons->Add(new wxButton(this, wxID_OK, "Continue"), 0, wxRIGHT, margin);
        buttons->Add(new wxButton(this, wxID_CANCEL, "Abort"));
    } else {
        // The left gap is a default button and a margin wide, about the room Continue takes beside
        // Abort in the analysis form.
        buttons->Add(new wxButton(this, wxID_OK, "Close"), 0, wxLEFT,
                     wxButton::GetDefaultSize().GetWidth() + margin);
    }
    column->Add(buttons, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    column->AddSpacer(margin);
    SetSizerAndFit(column);
}

void SummaryDialog::MakeNoOptimizationNeededLayout()
{
    const int margin = nStandardPlatformMargin;
    SetTitle("Information");
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(14);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_OTHER),
                                wxDefaultPosition, wxDefaultSize, wxBORDER_NONE),
             0, wxALL, 5);
    row->Add(new wxStaticText(this, wxID_ANY, "Currently there is nothing to optimize."), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    column->Add(row, 0, wxLEFT | wxRIGHT, margin);
    column->AddSpacer(15);
    // Answers like Continue: the engine is told to go on and not to abort, and the optimization
    // dialog is shown again.
    column->Add(new wxButton(this, wxID_OK), 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, margin);
    column->AddSpacer(margin);
    SetSizerAndFit(column);
}

void SummaryDialog::PopulateOptimizedVolumes()
{
    SortOptimizedVolumes(m_members, m_sortColumn, m_reversed);
    for (const VP_OPT::OptimizedVolumesInfo& member : m_members) {
        // Rows are appended and old ones stay, so a caller that lists again must empty the list
        // first.
        const long row = m_membersList->InsertItem(m_membersList->GetItemCount(), member.MemberName);
        m_membersList->SetItem(row, kBeforeColumn, VP::GetSpecConformantHumanReadableSize(member.FreeBefore));
        m_membersList->SetItem(row, kAfterColumn, VP::GetSpecConformantHumanReadableSize(member.FreeAfter));
    }
}

void SummaryDialog::SetOptimizedVolumesColumnsWidth()
{
    int width = m_membersList->GetSize().GetWidth() - 4 * wxSystemSettings::GetMetric(wxSYS_BORDER_X, this);
    // Needs the rows already listed: when they exceed one page, the vertical scroll bar takes some
    // of the width.
    if (m_membersList->GetItemCount() > m_membersList->GetCountPerPage())
        width -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_ARROW_X, this);
    const int before = 2 * GetTextSize("Before", nullptr).GetWidth();
    const int after = static_cast<int>(2.5 * GetTextSize("After", nullptr).GetWidth());
    // The name column takes what the others leave, but at least twice its title. With 396 pixels
    // usable, titles of 70, 40 and 30 pixels give before 80, after 75 and name max(140, 241) =
    // 241; with 250 usable the name stays at 140 and the columns are wider than the list.
    const int name = std::max(2 * GetTextSize("Pool Member", nullptr).GetWidth(), width - before - after);
    m_membersList->SetColumnWidth(kMemberColumn, name);
    m_membersList->SetColumnWidth(kBeforeColumn, before);
    m_membersList->SetColumnWidth(kAfterColumn, after);
}

void SummaryDialog::SetEstimatedTime(const VP_OPT::SummaryInfo& summary)
{
    m_durationLabel->SetLabel(EstimatedDurationText(summary.EstimatedDuration));
}

void SummaryDialog::SetStartTimeAndDurationTxt(const wxDateTime& start, std::uint64_t seconds)
{
    m_startTimeLabel->SetLabel("Start Time: " + start.FormatDate() + " " + start.FormatTime());
    m_durationLabel->SetLabel(DurationText(seconds));
}

void SummaryDialog::ShowWarningMessages(const wxArrayString& warnings)
{
    if (warnings.empty())
        return;
    auto* images = new wxImageList(kIconSize, kIconSize);
    images->Add(wxArtProvider::GetBitmap(wxART_WARNING, wxART_OTHER, wxSize(kIconSize, kIconSize)));
    images->Add(BlankImage());
    // AssignImageList hands the images over, so the list deletes them.
    m_warningsList->AssignImageList(images, wxIMAGE_LIST_SMALL);
    // Room for the scroll bar is kept even when none shows, so rows wrapped now still fit if later
    // ones bring it up.
    const int width =
        m_warningsList->GetClientSize().GetWidth() - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    m_warningsList->SetColumnWidth(0, width);
    for (const wxString& warning : warnings)
        MultiLineInsertMessage(warning, width);
}

void SummaryDialog::MultiLineInsertMessage(const wxString& warning, int width)
{
    const auto measure = [this](const wxString& text) {
        return m_warningsList->GetTextExtent(text).GetWidth();
    };
    int image = kWarningImage;
    // A warning wrapped into three rows gets the warning icon on the first and the blank image on
    // the other two, so it reads as one entry.
    for (const wxString& row : WrapWarning(warning, width, measure)) {
        m_warningsList->InsertItem(m_warningsList->GetItemCount(), row, image);
        image = kBlankImage;
    }
}

void SummaryDialog::OnContinue(wxCommandEvent&)
{
    DoCloseDialog(wxID_OK);
}

void SummaryDialog::OnAbort(wxCommandEvent&)
{
    DoCloseDialog(wxID_CANCEL);
}

void SummaryDialog::OnViewDetailedReport(wxCommandEvent&)
{
    // An empty path leaves nothing to open; the message is shown and the summary stays, so the
    // user can still answer it.
    if (m_reportPath.empty()) {
        ShowMessageBoxAddingDialogAsChildToParent("An error occured while creating analysis report file.",
                                                  "Error", wxOK | wxICON_ERROR, this);
        return;
    }
    SystemOpenFile(m_reportPath);
}

void SummaryDialog::OnOptimizedVolumesColumnClick(wxListEvent& event)
{
    const int column = event.GetColumn();
    if (column < 0 || column >= kMemberColumnCount) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Got incorrect index for selected column: %d", column);
        return;
    }
    // A second click on the same column turns the order round. A new column starts in its natural
    // order, unless the rows already stand that way: then it starts reversed, so that the click
    // shows an effect. The old m_sortColumn is needed here, so it is replaced afterwards.
    m_reversed = column == m_sortColumn ? !m_reversed : ColumnAlreadySorted(m_members, column);
    m_sortColumn = column;
    m_membersList->DeleteAllItems();
    PopulateOptimizedVolumes();
}

void SummaryDialog::DoCloseDialog(int id)
{
    // A modal summary gives `id` back to its ShowModal caller and does not answer the parent
    // itself.
    if (IsModal()) {
        EndModal(id);
        return;
    }
    // After the moves, closing releases the waiting thread; the parent stays hidden and closes on
    // the done event.
    if (!m_analysis) {
        m_parent->Signal();
    } else if (id == wxID_OK) {
        // The parent was hidden when the analysis arrived, so it is shown again to follow the
        // moves.
        m_parent->ContinueWithOptimization(true);
        m_parent->Show();
    } else {
        // The engine gets its no, and the parent's close is queued, so the parent stops the thread
        // and destroys itself after this handler has returned.
        m_parent->ContinueWithOptimization(false);
        auto* close = new wxCloseEvent(wxEVT_CLOSE_WINDOW, m_parent->GetId());
        close->SetEventObject(m_parent);
        m_parent->GetEventHandler()->QueueEvent(close);
    }
    Hide();
    Destroy();
}

} // namespace VP_UI
