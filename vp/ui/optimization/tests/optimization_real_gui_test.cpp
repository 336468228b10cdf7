// The whole run against the real talvekd and kova: a mounted pool of three
// tmpfs members with folders spread over two of them, the analysis summary,
// Continue, the moves to "100 %", the final report and the end; Abort that
// moves nothing; Cancel while files move.
#include <wx/button.h>
#include <wx/stattext.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "optimization_test_support.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

class OptimizationRealTest : public RealPool {
  protected:
    OptimizationRealTest() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RealPool::SetUp());
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_SetPoolStrategy(pool_, VP_POOL_STRATEGY_HARMONIZE, &result));
        for (int i = 0; i < 3; ++i) {
            unsigned limit = 0;
            ASSERT_TRUE(VP::svc_GetVolumeOptimizationLimit(member(i), limit));
            ASSERT_TRUE(VP::svc_SetVolumeOptimizationLimit(member(i), 90));
        }
        ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
        // Eight folders, each with one file on the second member and two on
        // the first: harmonizing gathers each folder on one member.
        for (int k = 0; k < files; ++k)
            Write(on(Origin(k), "d" + std::to_string(k % 8) + "/f" + std::to_string(k) + ".bin"), Content(k));
        frame = new TestFrame();
    }
    void TearDown() override
    {
        DestroyTopLevelWindows();
        EXPECT_TRUE(ran.WaitForEnd());
        RealPool::TearDown();
    }
    static std::string Content(int k) { return std::string(150 * 1024, static_cast<char>('a' + k % 26)); }
    // Where each file lies now: member index by file name; fails on a copy
    // that is not whole or lies twice.
    std::map<std::string, int> Placement()
    {
        std::map<std::string, int> where;
        for (int i = 0; i < 3; ++i) {
            for (const auto& entry : fs::recursive_directory_iterator(on(i, ""))) {
                const std::string name = entry.path().filename();
                if (!entry.is_regular_file() || name[0] != 'f' || entry.path().extension() != ".bin")
                    continue;
                EXPECT_EQ(where.count(name), 0u) << name << " lies twice";
                where[name] = i;
                const int k = std::stoi(name.substr(1));
                std::ifstream in(entry.path(), std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                EXPECT_EQ(text, Content(k)) << name << " is not whole";
            }
        }
        EXPECT_EQ(where.size(), static_cast<std::size_t>(files));
        return where;
    }
    static int Origin(int k) { return k < 8 ? 1 : 0; }
    // Files no longer on the member they were written to.
    int MovedOff()
    {
        int moved = 0;
        for (const auto& [name, member] : Placement())
            moved += member != Origin(std::stoi(name.substr(1))) ? 1 : 0;
        return moved;
    }
    OptimizationDialog* Start()
    {
        auto* dialog = new OptimizationDialog(frame, static_cast<VP_POOL_HANDLE>(pool_), pool_path(""),
                                              ThreadsWith(std::make_shared<RecordedClientServices>(ran)));
        dialog->Run();
        return dialog;
    }
    SummaryDialog* WaitForSummary(const wxString& title)
    {
        EXPECT_TRUE(
            PumpUntil([&] { return OpenSummary() != nullptr && OpenSummary()->GetTitle() == title; }, 120s))
            << title
            << " shown: " << (OpenSummary() != nullptr ? OpenSummary()->GetTitle() : wxString("none"))
            << (OptimizationDialogExists() ? " with the dialog" : " without the dialog");
        return OpenSummary() != nullptr && OpenSummary()->GetTitle() == title ? OpenSummary() : nullptr;
    }
    void ExpectEnded()
    {
        EXPECT_TRUE(PumpUntil([&] { return !OptimizationDialogExists() && frame->closeEvents > 0; }, 120s));
        PumpFor(200ms);
        EXPECT_EQ(frame->closeEvents, 1);
        unsigned busy = 9;
        EXPECT_TRUE(VP::svc_PoolBusyListQuery(pool_, busy));
        EXPECT_EQ(busy, 0u);
    }

    const int files = 24;
    TestFrame* frame = nullptr;
    RunThread ran;
};

TEST_F(OptimizationRealTest, AnalysisContinueMovesAndReports)
{
    OptimizationDialog* dialog = Start();
    SummaryDialog* analysis = WaitForSummary("Optimization Analysis Summary");
    ASSERT_NE(analysis, nullptr);
    const auto rows = Rows(analysis->GetMembersList());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(OptimizationDialogExists(), true);
    EXPECT_FALSE(dialog->IsShown());
    ASSERT_TRUE(ClickWindow(analysis->FindWindow(wxID_OK)));

    SummaryDialog* report = WaitForSummary("Optimization Summary");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(dialog->GetPercentageLabel()->GetLabel(), "100 %");
    EXPECT_EQ(Rows(report->GetMembersList()).size(), 3u);
    const int moved = MovedOff();
    EXPECT_GT(moved, 0);
    EXPECT_TRUE(HasText(report, wxString::Format("Number of moved files: %d", moved).ToStdString())) << moved;
    ASSERT_TRUE(ClickWindow(report->FindWindow(wxID_OK)));
    ExpectEnded();
}

TEST_F(OptimizationRealTest, AbortMovesNothing)
{
    Start();
    SummaryDialog* analysis = WaitForSummary("Optimization Analysis Summary");
    ASSERT_NE(analysis, nullptr);
    ASSERT_TRUE(ClickWindow(analysis->FindWindow(wxID_CANCEL)));
    ExpectEnded();
    EXPECT_EQ(MovedOff(), 0);
    EXPECT_TRUE(script_.Dialogs().empty());
}

TEST_F(OptimizationRealTest, CancelWhileMovingWaitsAndLeavesEveryFileWhole)
{
    ASSERT_TRUE(VP::SetDisplayOptimizationAnalysisSetting(false));
    OptimizationDialog* dialog = Start();
    ASSERT_TRUE(PumpUntil(
        [&] { return !OptimizationDialogExists() || dialog->GetPercentageLabel()->IsShown(); }, 120s));
    if (OptimizationDialogExists()) {
        ASSERT_TRUE(ClickWindow(dialog->FindWindow(wxID_CANCEL)));
    }
    // A run quicker than the click (an optimized build moves these few files
    // at once) has ended with its report, which only a finished run shows.
    ASSERT_TRUE(PumpUntil([&] { return !OptimizationDialogExists() || OpenSummary() != nullptr; }, 120s));
    if (SummaryDialog* report = OpenSummary(); report != nullptr && OptimizationDialogExists()) {
        EXPECT_EQ(dialog->GetPercentageLabel()->GetLabel(), "100 %") << "a report after a cancel";
        ASSERT_TRUE(ClickWindow(report->FindWindow(wxID_OK)));
    }
    ExpectEnded();
    (void)Placement(); // every file whole, on one member
    EXPECT_TRUE(script_.Dialogs().empty());
}

} // namespace
} // namespace VP_UI::testing
