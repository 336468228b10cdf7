// The optimization summary dialog against the fake service: both layouts,
// the member rows and column clicks, the times, the wrapped warnings that
// take no input, and the report's error box.
#include <wx/button.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

#include "optimization_test_support.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Drives SummaryDialog against a fake service and compares its labels, rows, buttons and titles
// with expected text. The fixture makes one pool, a parent dialog and three members in unsorted
// order; a test then builds the dialog from counts and members, fills it, shows it and reads it
// back. Where a test fills the dialog, it adds the rows first, then sets the column widths, then
// the times or warnings, and calls Show last. Sizes are decimal gigabytes, so 20 * GB reads as
// "20.0 GB".
constexpr std::uint64_t GB = 1000ull * 1000 * 1000;

VP_OPT::OptimizedVolumesInfo Member(const char* name, std::uint64_t before, std::uint64_t after)
{
    VP_OPT::OptimizedVolumesInfo row;
    row.MemberName = name;
    row.FreeBefore = before;
    row.FreeAfter = after;
    return row;
}

class SummaryDialogTest : public GuiTest {
  protected:
    void SetUp() override
    {
        // A fatal assertion here makes gtest skip the test body, so no test runs with a missing
        // service or null windows.
        ASSERT_TRUE(service.Started());
        void* pool = service.AddPool({"Media", "/Volumes/Media", 1, {}});
        frame = new TestFrame();
        parent = new OptimizationDialog(
            frame, static_cast<VP_POOL_HANDLE>(pool), "/Volumes/Media",
            [](VP_POOL_HANDLE, const wxString&, wxEvtHandler*, int) { return nullptr; });
        // The order c, A, b matches none of the sorts checked below, so a dialog that kept the
        // given order would fail.
        members = {Member("c", 20 * GB, 15 * GB), Member("A", 10 * GB, 17 * GB),
                   Member("b", 30 * GB, 28 * GB)};
    }
    // Hands back the pointer it got, so a test can wrap the construction in it. The check is
    // non-fatal: the dialog is returned even if it did not appear in time.
    SummaryDialog* Show(SummaryDialog* dialog)
    {
        dialog->Show();
        EXPECT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
        return dialog;
    }
    static std::vector<std::string> Names(wxListView* list)
    {
        std::vector<std::string> names;
        for (int row = 0; row < list->GetItemCount(); ++row)
            names.push_back(list->GetItemText(row, 0).ToStdString());
        return names;
    }
    // Builds the column event by hand and passes it through ProcessEvent, which runs the handlers
    // before it returns, so the new order can be read at once without pumping.
    static void ClickColumn(wxListView* list, int column)
    {
        wxListEvent click(wxEVT_LIST_COL_CLICK, list->GetId());
        click.SetEventObject(list);
        click.m_col = column;
        list->GetEventHandler()->ProcessEvent(click);
    }

    FakeService service;
    TestFrame* frame = nullptr;
    OptimizationDialog* parent = nullptr;
    OptimizedVolumes members;
};

TEST_F(SummaryDialogTest, AnalysisListsMembersAndSortsOnColumnClicks)
{
    auto* dialog = new SummaryDialog(parent, "Optimization Analysis Summary", true, "", 7, 3, members);
    dialog->PopulateOptimizedVolumes();
    dialog->SetOptimizedVolumesColumnsWidth();
    VP_OPT::SummaryInfo summary;
    // One second short of two hours: 7199 s rounds to 120 minutes, hence "2h 0 min" and not 1h 59.
    summary.EstimatedDuration = 7199;
    dialog->SetEstimatedTime(summary);
    Show(dialog);
    EXPECT_EQ(dialog->GetTitle(), "Optimization Analysis Summary");
    EXPECT_TRUE(HasText(dialog, "Expected free space distribution"));
    EXPECT_TRUE(HasText(dialog, "Expected number of files to be moved: 7"));
    EXPECT_TRUE(HasText(dialog, "Number of excluded files: 3"));
    EXPECT_EQ(dialog->GetDurationLabel()->GetLabel(), "Expected duration: 2h 0 min");
    EXPECT_EQ(dialog->GetStartTimeLabel(), nullptr);
    EXPECT_NE(dialog->FindWindow(wxID_OK), nullptr);
    EXPECT_EQ(dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK))->GetLabel(), "Continue");
    EXPECT_EQ(dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL))->GetLabel(), "Abort");

    wxListView* list = dialog->GetMembersList();
    EXPECT_EQ(list->GetColumnCount(), 3);
    EXPECT_EQ(Rows(list),
              (std::vector<std::string>{"A|10.0 GB|17.0 GB", "b|30.0 GB|28.0 GB", "c|20.0 GB|15.0 GB"}));
    // The clicks build on each other in one dialog. Column 1 starts with the largest value (30,
    // 20, 10), a second click on it turns the order round, and names start ascending. Column 2
    // gives 28, 17, 15. Column 5 does not exist, so the order must stay as it was.
    const struct {
        int column;
        std::vector<std::string> names;
    } clicks[] = {{1, {"b", "c", "A"}}, {1, {"A", "c", "b"}}, {0, {"A", "b", "c"}},
                  {0, {"c", "b", "A"}}, {2, {"b", "A", "c"}}, {5, {"b", "A", "c"}}};
    for (const auto& click : clicks) {
        ClickColumn(list, click.column);
        EXPECT_EQ(Names(list), click.names) << "column " << click.column;
    }
}

TEST_F(SummaryDialogTest, FinalReportShowsStartTimeAndDuration)
{
    const struct {
        std::uint64_t seconds;
        const char* text;
    } durations[] = {{59, "Duration: 59 sec"},
                     {60, "Duration: 1 min"},
                     {3600, "Duration: 1h 0 min"},
                     {7199, "Duration: 2h 0 min"}};
    const wxDateTime start(13, wxDateTime::Dec, 2026, 14, 5, 9);
    for (const auto& d : durations) {
        auto* dialog = new SummaryDialog(parent, "Optimization Summary", false, "", 5, 1, members);
        dialog->PopulateOptimizedVolumes();
        dialog->SetOptimizedVolumesColumnsWidth();
        dialog->SetStartTimeAndDurationTxt(start, d.seconds);
        Show(dialog);
        EXPECT_EQ(dialog->GetDurationLabel()->GetLabel(), d.text);
        EXPECT_EQ(dialog->GetStartTimeLabel()->GetLabel(),
                  "Start Time: " + start.FormatDate() + " " + start.FormatTime());
        EXPECT_TRUE(HasText(dialog, "Free space distribution"));
        EXPECT_TRUE(HasText(dialog, "Number of moved files: 5"));
        EXPECT_TRUE(HasText(dialog, "Number of files that could not be moved: 1"));
        EXPECT_EQ(dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK))->GetLabel(), "Close");
        EXPECT_EQ(dialog->FindWindow(wxID_CANCEL), nullptr);
        dialog->Destroy();
    }
}

TEST_F(SummaryDialogTest, AnalysisWithOnlyExcludedFilesKeepsTheFullLayout)
{
    // Nothing to move but three excluded files still gives the full layout. With both counts at 0,
    // as below, the small "Information" dialog takes its place.
    auto* dialog = Show(new SummaryDialog(parent, "Optimization Analysis Summary", true, "", 0, 3, members));
    EXPECT_EQ(dialog->GetTitle(), "Optimization Analysis Summary");
    ASSERT_NE(dialog->GetMembersList(), nullptr);
    auto* empty = Show(new SummaryDialog(parent, "Optimization Analysis Summary", true, "", 0, 0, members));
    EXPECT_EQ(empty->GetTitle(), "Information");
    EXPECT_TRUE(HasText(empty, "Currently there is nothing to optimize."));
}

TEST_F(SummaryDialogTest, LongWarningsWrapAndTheListTakesNoInput)
{
    auto* dialog = new SummaryDialog(parent, "Optimization Summary", false, "", 1, 0, members);
    dialog->PopulateOptimizedVolumes();
    dialog->SetOptimizedVolumesColumnsWidth();
    wxArrayString warnings;
    warnings.Add("Short warning.");
    wxString longWarning;
    for (int k = 0; k < 40; ++k)
        longWarning += wxString::Format("word%02d ", k);
    // Drops the blank after the last word; the rows joined further down have none there, so the
    // comparison would fail with it.
    longWarning.Trim();
    warnings.Add(longWarning);
    dialog->ShowWarningMessages(warnings);
    Show(dialog);
    wxListView* list = dialog->GetWarningsList();
    // One row for the short warning and at least two for the long one; with fewer, the loop over
    // continuation rows would check nothing.
    ASSERT_GE(list->GetItemCount(), 3);
    EXPECT_EQ(list->GetItemText(0), "Short warning.");
    wxString joined;
    for (int row = 1; row < list->GetItemCount(); ++row) {
        EXPECT_FALSE(list->GetItemText(row).empty());
        joined += (row > 1 ? " " : "") + list->GetItemText(row);
    }
    EXPECT_EQ(joined, longWarning);
    // GetItem fills the fields named in the mask, so the image index must be asked for explicitly.
    // Image 0 marks the first row of a warning, image 1 the rows it continues on.
    const auto image = [&](int row) {
        wxListItem item;
        item.SetId(row);
        item.SetMask(wxLIST_MASK_IMAGE);
        list->GetItem(item);
        return item.GetImage();
    };
    EXPECT_EQ(image(0), 0);
    EXPECT_EQ(image(1), 0);
    for (int row = 2; row < list->GetItemCount(); ++row)
        EXPECT_EQ(image(row), 1) << row;

    const int rows = list->GetItemCount();
    ASSERT_TRUE(ClickWindow(list));
    ASSERT_TRUE(PressKeyOver(list, "Down"));
    ASSERT_TRUE(PressKeyOver(list, "space"));
    PumpFor(200ms);
    EXPECT_EQ(list->GetSelectedItemCount(), 0);
    EXPECT_EQ(list->GetItemCount(), rows);
}

TEST_F(SummaryDialogTest, MissingReportSaysSoAndTheDialogStays)
{
    auto* dialog = Show(new SummaryDialog(parent, "Optimization Summary", false, "", 1, 0, members));
    // The answer is queued before the click, since the error box may open while the click is still
    // being handled and needs it there.
    script_.Then(DialogAnswer::Press("OK"));
    ASSERT_TRUE(ClickWindow(dialog->FindWindow(kViewDetailedReportId)));
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0 && !script_.Dialogs().empty(); }));
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "An error occured while creating analysis report file.");
    PumpFor(100ms);
    EXPECT_TRUE(dialog->IsShown());
}

} // namespace
} // namespace VP_UI::testing
