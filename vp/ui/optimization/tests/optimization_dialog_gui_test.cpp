// The optimization dialog against the fake service: its layouts, the stage
// texts, dots and percentages from posted engine events, the error
// messages, and the hand-offs with scripted engine threads.
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <atomic>
#include <string>

#include "optimization_test_support.h"
#include "vplib/vp_settings.h"
#include "vpopt/vpopt_types.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using VP_OPT::OptimizationThread;

class OptimizationDialogTest : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Started());
        std::filesystem::create_directories(root_.join("etc/talvek")); // the product settings
        pool = service.AddPool({"Media", "/Volumes/Media", 1, {}});
        frame = new TestFrame();
    }
    void TearDown() override
    {
        // Comes before the base class's teardown, because the detached thread may still be in wx's
        // exit code after the dialog has gone. Without a recorded thread it returns at once.
        EXPECT_TRUE(ran.WaitForEnd());
        GuiTest::TearDown();
    }
    OptimizationDialog* Open(const wxString& folder = "/Volumes/Media",
                             OptimizationThreadFactory factory = {})
    {
        // The default factory hands out no thread, so a test that posts events by hand is their
        // only source, and it counts its calls to show whether the dialog asked for a thread.
        if (!factory)
            factory = [this](VP_POOL_HANDLE, const wxString&, wxEvtHandler*, int) -> OptimizationThread* {
                ++factoryCalls;
                return nullptr;
            };
        auto* dialog = new OptimizationDialog(frame, static_cast<VP_POOL_HANDLE>(pool), folder, factory);
        dialog->Show();
        EXPECT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
        return dialog;
    }
    // Waits until the dialog has gone and its parent heard of it.
    void ExpectClosedOnce()
    {
        EXPECT_TRUE(PumpUntil([&] { return !OptimizationDialogExists() && frame->closeEvents > 0; }, 30s));
        // Leaves time for a second close event to arrive, which the exact count below would then
        // catch.
        PumpFor(200ms);
        EXPECT_EQ(frame->closeEvents, 1);
        // The frame starts this at -1, so 0 can only have come from a close event.
        EXPECT_EQ(frame->closedId, 0);
    }
    static std::string Label(wxStaticText* label) { return label->GetLabel().ToStdString(); }

    FakeService service;
    void* pool = nullptr;
    TestFrame* frame = nullptr;
    int factoryCalls = 0;
    // Scripted services keep a reference to this, so it must outlive the engine thread; TearDown
    // waits for that.
    RunThread ran;
};

TEST_F(OptimizationDialogTest, StagesDotsAndDescriptions)
{
    OptimizationDialog* dialog = Open();
    EXPECT_EQ(dialog->GetTitle(), "Pool Optimization");
    EXPECT_EQ(Label(dialog->GetOperationLabel()), "Analyzing pool Media");
    EXPECT_FALSE(dialog->GetProgressBar()->IsShown());
    EXPECT_FALSE(dialog->GetPercentageLabel()->IsShown());

    Post(dialog, VP_OPT::OperationUpdateEvent, OptimizationThread::STAGE_ANALYSIS);
    EXPECT_EQ(Label(dialog->GetItemLabel()), "Initializing analysis...");
    EXPECT_TRUE(dialog->GetProgressBar()->IsShown());
    EXPECT_FALSE(dialog->GetPercentageLabel()->IsShown());
    // The dots grow by one with each event up to four and then start again at one.
    for (const char* dots : {".", "..", "...", "....", "."}) {
        Post(dialog, VP_OPT::ProcessingItemUpdateEvent);
        EXPECT_EQ(Label(dialog->GetOperationLabel()), std::string("Analyzing pool Media") + dots);
    }

    Post(dialog, VP_OPT::OperationUpdateEvent, OptimizationThread::STAGE_OPTIMIZATION, 3);
    EXPECT_EQ(Label(dialog->GetOperationLabel()), "Optimizing pool Media");
    EXPECT_EQ(Label(dialog->GetPercentageLabel()), "0 %");
    EXPECT_TRUE(dialog->GetPercentageLabel()->IsShown());
    EXPECT_EQ(dialog->GetProgressBar()->GetRange(), 3);
    // The analysis ended on one dot, so a count carried over into the new stage would show two
    // here.
    Post(dialog, VP_OPT::ProcessingItemUpdateEvent);
    EXPECT_EQ(Label(dialog->GetOperationLabel()), "Optimizing pool Media.");

    Post(dialog, VP_OPT::OperationUpdateEvent, OptimizationThread::STAGE_DONE);
    EXPECT_EQ(Label(dialog->GetOperationLabel()), "Finished optimizing pool Media");
    EXPECT_EQ(Label(dialog->GetPercentageLabel()), "100 %");
    // No progress event was posted, so it is the final stage itself that fills the bar to its
    // range of 3.
    EXPECT_EQ(dialog->GetProgressBar()->GetValue(), 3);

    // A path other than the pool's mount point is named in the label as a folder, while the pool
    // name stays the same.
    OptimizationDialog* folder = Open("/Volumes/Media/docs");
    EXPECT_EQ(Label(folder->GetOperationLabel()), "Analyzing folder /Volumes/Media/docs on pool Media");
    EXPECT_EQ(folder->GetPoolName(), "Media");
}

TEST_F(OptimizationDialogTest, PercentagesCountFromMinusOneAndStopAtTheRange)
{
    // Each event's number is added to a count that starts at -1. With range 3, an event of 2 gives
    // 1, or 33 %; a further 3 would give 4 and is held at 3, or 100 %, and a further 2 reaches 3
    // exactly.
    const struct {
        long range;
        std::vector<int> items;
        std::vector<std::string> shown;
        std::vector<int> values;
    } cases[] = {
        {3, {2, 3}, {"33 %", "100 %"}, {1, 3}},
        {3, {2, 2}, {"33 %", "100 %"}, {1, 3}},
        {0, {1}, {"100 %"}, {0}}, // nothing scheduled: no division by zero
    };
    for (const auto& c : cases) {
        OptimizationDialog* dialog = Open();
        Post(dialog, VP_OPT::OperationUpdateEvent, OptimizationThread::STAGE_OPTIMIZATION, c.range);
        for (std::size_t k = 0; k < c.items.size(); ++k) {
            Post(dialog, VP_OPT::ProgressBarUpdateEvent, c.items[k], 0, "/Volumes/Media/a/file.bin");
            EXPECT_EQ(Label(dialog->GetPercentageLabel()), c.shown[k])
                << "range " << c.range << " event " << k;
            EXPECT_EQ(dialog->GetProgressBar()->GetValue(), c.values[k]) << "range " << c.range;
        }
        EXPECT_EQ(Label(dialog->GetItemLabel()), "/Volumes/Media/a/file.bin");
        // Each case needs a new dialog, since the count carries on within one.
        dialog->Destroy();
    }
}

TEST_F(OptimizationDialogTest, LongItemIsShortenedInTheMiddle)
{
    OptimizationDialog* dialog = Open();
    Post(dialog, VP_OPT::OperationUpdateEvent, OptimizationThread::STAGE_ANALYSIS);
    const wxString item = "/Volumes/Media/" + wxString('x', 400) + "/last.bin";
    Post(dialog, VP_OPT::ProgressBarUpdateEvent, 1, 0, item);
    const wxString shown = dialog->GetItemLabel()->GetLabel();
    EXPECT_TRUE(shown.StartsWith("/Volumes/Media/")) << shown;
    EXPECT_TRUE(shown.EndsWith("last.bin")) << shown;
    // Accepts either a single ellipsis character or three dots as the mark of the cut.
    EXPECT_TRUE(shown.Contains(wxString::FromUTF8("\xE2\x80\xA6")) || shown.Contains("...")) << shown;
    EXPECT_LT(shown.length(), item.length());
}

TEST_F(OptimizationDialogTest, EachEngineFailureHasItsMessageAndTheDialogCloses)
{
    // Codes 11, 14 and 18 share one message, and 3 and 23 get the general one.
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {1, "Optimization aborted."},
        {4, "Error deleting empty folders."},
        {6, "Unable to optimize pool Media while some of its members are missing."},
        {7, "Some of the members in pool Media appear to have incorrect settings."},
        {8, "Pool Media appears to have incorrect settings."},
        {11, "Insufficient space to optimize pool Media."},
        {14, "Insufficient space to optimize pool Media."},
        {18, "Insufficient space to optimize pool Media."},
        {25, "Error listing the contents in pool Media."},
        {26, "Optimized pool Media doesn't seem to exist."},
        {28, "Feature not implemented, pool Media may not be fully optimized."},
        {3, "Error while optimizing pool Media."},
        {23, "Error while optimizing pool Media."},
    };
    for (const auto& c : cases) {
        // The frame is shared by the cases, and ExpectClosedOnce wants a count of exactly one.
        frame->closeEvents = 0;
        OptimizationDialog* dialog = Open();
        // The answer has to be queued before the event, because Post already pumps the event loop
        // and the message can come up inside it.
        script_.Then(DialogAnswer::EndWith(wxID_OK));
        Post(dialog, VP_OPT::OptimizationErrorEvent, c.code);
        // The script's last dialog can be read only once the answer has been used.
        ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; })) << c.code;
        EXPECT_EQ(script_.Last().title, "Error");
        EXPECT_EQ(script_.Last().text, c.message) << c.code;
        ExpectClosedOnce();
    }
}

TEST_F(OptimizationDialogTest, PoolsThatCannotBeOptimizedShowTheErrorLayout)
{
    // Each case sets either a busy state or a failing service call; an empty fault means no call
    // fails. The texts include their leading newline because HasText compares whole labels.
    const struct {
        const char* fault;
        unsigned busy;
        const char* text;
    } cases[] = {
        {"", 1, "\nThis pool is already being optimized."},
        {"", 2, "\nYou cannot optimize the pool because a release operation is in progress on it."},
        {"GetPoolName", 0, "\nError getting pool properties"},
        {"GetPoolMountPoint", 0, "\nError getting pool properties"},
    };
    for (const auto& c : cases) {
        // A new pool for every case, as the busy state and the fault are set on the pool's handle.
        pool = service.AddPool({"Media", "/Volumes/Media", 1, {}});
        service.SetPoolBusy(pool, c.busy);
        if (*c.fault != 0)
            service.Fail(c.fault, pool);
        frame->closeEvents = 0;
        factoryCalls = 0;
        OptimizationDialog* dialog = Open();
        EXPECT_TRUE(dialog->HasError()) << c.text;
        EXPECT_EQ(dialog->GetOperationLabel(), nullptr);
        EXPECT_TRUE(HasText(dialog, c.text)) << c.text;
        // Running a dialog in the error layout must neither ask the factory for a thread nor take
        // the dialog away: its close button is still clicked below.
        dialog->Run();
        EXPECT_EQ(factoryCalls, 0);
        auto* close = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CLOSE));
        ASSERT_NE(close, nullptr);
        ASSERT_TRUE(ClickWindow(close));
        ExpectClosedOnce();
    }
    // An unanswered busy query alone is only logged: the optimization is offered.
    pool = service.AddPool({"Media", "/Volumes/Media", 1, {}});
    // Unlike the two property queries above, this failure leaves the normal layout in place.
    service.Fail("PoolBusyListQuery", pool);
    OptimizationDialog* offered = Open();
    EXPECT_FALSE(offered->HasError());
    EXPECT_EQ(offered->GetOperationLabel()->GetLabel(), "Analyzing pool Media");
}

// A run that asks after its analysis and writes down the answer.
struct AskingRun {
    VP_OPT::SummaryInfo summary;
    // -1 until the question is answered, then 1 for go on or 0 for stop. Atomic because the engine
    // thread writes it while the test polls it.
    std::atomic<int> answer{-1};
    VP_OPT::OptimizeReturnCode operator()(VP_OPT::OptimizationThreadBase* thread)
    {
        thread->SendOperationUpdate(OptimizationThread::STAGE_ANALYSIS, 0);
        // Holds the engine thread until the dialog has an answer, so a dialog that closed without
        // giving one would leave the value at -1.
        const bool go = thread->AskUserToContinueAfterAnalysis(summary);
        answer = go ? 1 : 0;
        return go ? VP_OPT::OPT_SUCCESS : VP_OPT::OPT_USER_ABORT;
    }
};

TEST_F(OptimizationDialogTest, SettingOffWithFilesToMoveGoesOnWithoutSummary)
{
    ASSERT_TRUE(VP::SetDisplayOptimizationAnalysisSetting(false));
    AskingRun run;
    run.summary.Files = 2;
    // Passed by reference because the test reads the answer from this very object; the atomic
    // member also rules out a copy.
    OptimizationDialog* dialog = Open("/Volumes/Media", ScriptedThreads(std::ref(run), ran));
    dialog->Run();
    ASSERT_TRUE(PumpUntil([&] { return run.answer >= 0; }, 30s));
    // The test clicks nothing, so the yes comes from the dialog itself.
    EXPECT_EQ(run.answer, 1);
    ExpectClosedOnce();
}

TEST_F(OptimizationDialogTest, NothingToMoveShowsTheInformationAndOkGoesOn)
{
    ASSERT_TRUE(VP::SetDisplayOptimizationAnalysisSetting(false));
    AskingRun run;
    // The summary keeps its default values here, and the user is asked although the setting is
    // off.
    OptimizationDialog* dialog = Open("/Volumes/Media", ScriptedThreads(std::ref(run), ran));
    dialog->Run();
    ASSERT_TRUE(PumpUntil([] { return OpenSummary() != nullptr; }, 30s));
    SummaryDialog* summary = OpenSummary();
    EXPECT_EQ(summary->GetTitle(), "Information");
    // The information layout has no member list, so the getter returns null.
    EXPECT_EQ(summary->GetMembersList(), nullptr);
    EXPECT_FALSE(dialog->IsShown());
    ASSERT_TRUE(ClickWindow(summary->FindWindow(wxID_OK)));
    ASSERT_TRUE(PumpUntil([&] { return run.answer >= 0; }, 30s));
    EXPECT_EQ(run.answer, 1);
    ExpectClosedOnce();
}

TEST_F(OptimizationDialogTest, ClosingDuringTheAnalysisAnswersFalse)
{
    AskingRun run;
    run.summary.Files = 4;
    OptimizationDialog* dialog = Open("/Volumes/Media", ScriptedThreads(std::ref(run), ran));
    dialog->Run();
    ASSERT_TRUE(PumpUntil([] { return OpenSummary() != nullptr; }, 30s));
    EXPECT_EQ(OpenSummary()->GetTitle(), "Optimization Analysis Summary");
    // Closes the progress dialog behind the summary, not the summary. The waiting engine thread
    // must still get its answer, and the summary must go too, as the last check shows.
    dialog->Close();
    ASSERT_TRUE(PumpUntil([&] { return run.answer >= 0; }, 30s));
    EXPECT_EQ(run.answer, 0);
    ExpectClosedOnce();
    EXPECT_EQ(OpenSummary(), nullptr);
}

TEST_F(OptimizationDialogTest, AbortAnswersFalseAndClosesWithoutMessage)
{
    AskingRun run;
    run.summary.Files = 4;
    OptimizationDialog* dialog = Open("/Volumes/Media", ScriptedThreads(std::ref(run), ran));
    dialog->Run();
    ASSERT_TRUE(PumpUntil([] { return OpenSummary() != nullptr; }, 30s));
    ASSERT_TRUE(ClickWindow(OpenSummary()->FindWindow(wxID_CANCEL)));
    ASSERT_TRUE(PumpUntil([&] { return run.answer >= 0; }, 30s));
    EXPECT_EQ(run.answer, 0);
    ExpectClosedOnce();
    // The run ends with the abort code, yet no message box may appear for a stop the user chose.
    EXPECT_TRUE(script_.Dialogs().empty());
}

TEST_F(OptimizationDialogTest, CancelWhileMovingStopsTheThreadBeforeClosing)
{
    std::atomic<bool> stopped{false};
    auto run = [&](VP_OPT::OptimizationThreadBase* thread) {
        thread->SendOperationUpdate(OptimizationThread::STAGE_OPTIMIZATION, 10);
        // The run ends only when the thread is told to stop, so the cancel click is what ends it.
        while (!thread->TestDestroy())
            std::this_thread::sleep_for(5ms);
        stopped = true;
        return VP_OPT::OPT_USER_ABORT;
    };
    OptimizationDialog* dialog = Open("/Volumes/Media", ScriptedThreads(run, ran));
    dialog->Run();
    // The percentage is hidden during the analysis, so its showing means the dialog has handled
    // the optimization stage.
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetPercentageLabel()->IsShown(); }, 30s));
    ASSERT_TRUE(ClickWindow(dialog->FindWindow(wxID_CANCEL)));
    ExpectClosedOnce();
    // Set just before the run returns, so finding it true once the dialog has gone shows that
    // closing waited for the thread.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(script_.Dialogs().empty());
}

} // namespace
} // namespace VP_UI::testing
