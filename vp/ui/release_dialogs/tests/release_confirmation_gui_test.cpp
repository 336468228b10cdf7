// The release confirmation built from a report: its rows, the list's size
// by the number of rows, Retry Release when only ambiguous items are left,
// Abort as the default, and the answer each button gives.
#include <wx/button.h>
#include <wx/stattext.h>

#include "private/release_confirmation_dialog.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using ReleaseConfirmation = GuiTest;

// Checks the release confirmation against reports made by hand, with no pool or release thread
// behind it. Report makes a list of any length and Row reads one back as plain strings. The tests
// look at the contents and the default button, then at the list's minimum size as rows are added,
// and last at the code ShowModal returns for each way of answering. The dialog takes the report by
// pointer, so each test declares the report before the dialog and it lives longer.
ReleaseReportData Report(int items, bool retryDisabled = false)
{
    ReleaseReportData report;
    // Reasons alternate, starting with "In use" at index 0, so a report of two or more items holds
    // both kinds.
    for (int i = 0; i < items; ++i)
        report.items.push_back({wxS("m1"), wxString::Format(wxS("/docs/%d"), i),
                                wxString::Format(wxS("f%d"), i),
                                i % 2 == 0 ? wxS("In use") : wxS("Ambiguous")});
    report.retryDisabled = retryDisabled;
    return report;
}

std::vector<std::string> Row(wxListView* list, long row)
{
    std::vector<std::string> cells;
    for (int column = 0; column < list->GetColumnCount(); ++column)
        cells.push_back(list->GetItemText(row, column).utf8_string());
    return cells;
}

TEST_F(ReleaseConfirmation, ShowsEveryItemWithAbortTheDefault)
{
    ReleaseReportData report;
    report.items.push_back({wxS("m1"), wxS("/docs"), wxS("a.txt"), wxS("In use")});
    // The empty member name checks that a blank first cell is kept and does not shift the other
    // columns.
    report.items.push_back({wxS(""), wxS("/docs/sub"), wxS("b.txt"), wxS("Error 0x10005")});
    report.items.push_back({wxS("m2"), wxS("/"), wxS("c"), wxS("Ambiguous, in use")});
    ReleaseConfirmationDialog dialog(nullptr, &report);
    dialog.Show();
    // Pending events have to be handled before the window is really on screen and the focus can be
    // checked below.
    PumpFor(std::chrono::milliseconds(100));

    EXPECT_EQ(dialog.GetTitle(), "Release - Some Files Could Not Be Migrated");
    wxListView* list = dialog.GetItemsList();
    ASSERT_EQ(list->GetColumnCount(), 4);
    for (int column = 0; column < 4; ++column) {
        wxListItem item;
        // The mask tells GetColumn which fields are wanted; here that is the label.
        item.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(list->GetColumn(column, item));
        EXPECT_EQ(item.GetText(), ReleaseConfirmationDialog::aColumnLabels[static_cast<std::size_t>(column)]);
        EXPECT_EQ(list->GetColumnWidth(column),
                  ReleaseConfirmationDialog::aMaxColumnWidths[static_cast<std::size_t>(column)]);
    }
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(Row(list, 0), (std::vector<std::string>{"m1", "/docs", "a.txt", "In use"}));
    EXPECT_EQ(Row(list, 1), (std::vector<std::string>{"", "/docs/sub", "b.txt", "Error 0x10005"}));
    EXPECT_EQ(Row(list, 2), (std::vector<std::string>{"m2", "/", "c", "Ambiguous, in use"}));

    // Abort carries the standard cancel id, so Escape ends the dialog the same way as the button.
    auto* abort = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_CANCEL));
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(abort->GetLabel(), "Abort");
    EXPECT_EQ(dialog.GetDefaultItem(), abort);
    EXPECT_EQ(wxWindow::FindFocus(), abort);
    EXPECT_EQ(dialog.FindWindow(wxID_OK)->GetLabel(), "Continue Anyway");
    EXPECT_EQ(dialog.FindWindow(wxID_RETRY)->GetLabel(), "Retry Release");
    EXPECT_TRUE(dialog.FindWindow(wxID_RETRY)->IsEnabled());
    bool explained = false;
    // The text is looked for by its label among the direct children, so its place in the layout
    // does not matter.
    for (const wxWindow* child : dialog.GetChildren())
        if (const auto* text = dynamic_cast<const wxStaticText*>(child); text != nullptr)
            explained = explained || text->GetLabel() == ReleaseConfirmationDialog::ExplanatoryText;
    EXPECT_TRUE(explained);
}

TEST_F(ReleaseConfirmation, TheListGrowsToTwentyRowsThenScrolls)
{
    struct Case {
        int items;
        int rows;  // the rows the list is high; 0: its default height
        int width; // scroll bar room beyond the columns' 644 pixels
    };
    // The values sit on both sides of each limit: 3 items keep the default height while 4 set it,
    // and 20 fit exactly while 25 stay at 20 rows and add 18 pixels, 662 in all.
    const Case cases[] = {{0, 0, 644}, {3, 0, 644}, {4, 4, 644}, {20, 20, 644}, {25, 20, 644 + 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        const ReleaseReportData report = Report(c.items);
        ReleaseConfirmationDialog dialog(nullptr, &report);
        wxListView* list = dialog.GetItemsList();
        EXPECT_EQ(list->GetItemCount(), c.items);
        // Measured with the list's own font, so the expected height follows the theme of the
        // machine running the test.
        const int row = GetTextSize(wxS("I"), list).y + 1;
        // With text 16 pixels high a row takes 17, so 4 rows need 4 * 17 + 22 = 90 pixels and 20
        // rows need 362. A height of -1 means that no minimum is set.
        EXPECT_EQ(list->GetMinSize(), wxSize(c.width, c.rows == 0 ? -1 : c.rows * row + 22));
        // The dialog fits the list.
        EXPECT_GE(list->GetSize().x, c.width);
        // For the cases with 0 rows this only asks for 22 pixels, as their height is left to the
        // control.
        EXPECT_GE(list->GetSize().y, c.rows * row + 22);
    }
}

TEST_F(ReleaseConfirmation, EachButtonGivesItsAnswer)
{
    struct Case {
        bool retryDisabled;
        DialogAnswer answer;
        int code;
    };
    // Return is tried with Retry Release disabled and must reach Abort, the default button, and
    // not Continue Anyway.
    const Case cases[] = {
        {false, DialogAnswer::Press("Continue Anyway"), wxID_OK},
        {false, DialogAnswer::Press("Retry Release"), wxID_RETRY},
        {false, DialogAnswer::Press("Abort"), wxID_CANCEL},
        {true, DialogAnswer::Key("Escape"), wxID_CANCEL},
        {true, DialogAnswer::Key("Return"), wxID_CANCEL},
    };
    for (const Case& c : cases) {
        const ReleaseReportData report = Report(2, c.retryDisabled);
        ReleaseConfirmationDialog dialog(nullptr, &report);
        EXPECT_EQ(dialog.FindWindow(wxID_RETRY)->IsEnabled(), !c.retryDisabled);
        // The answer is queued first because ShowModal does not return until the dialog has been
        // answered.
        script_.Then(c.answer);
        EXPECT_EQ(dialog.ShowModal(), c.code);
    }
}

} // namespace
} // namespace VP_UI::testing
