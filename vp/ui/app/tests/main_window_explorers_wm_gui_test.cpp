// The main window's explorers on a desktop (openbox), against the real
// talvekd and kova with tmpfs members and the window application's server
// that brings other programs' changes, opened as a user opens them (the
// pool's row selected, the Explore tool clicked): a second one opens
// cascaded from the first, with and without a saved place; one whose pool
// another program dismounts closes, or, under its own dialog, says its pool
// is not mounted and closes once the dialog has.
#include <sys/mount.h>

#include <wx/dialog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_program.h"
#include "main_window_road.h"
#include "private/app_gui_server.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_service_contract.h"
#include "vpui/explorer/explorer_items.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/main_window_toolbar.h"
#include "vpui/main_window/window_factory.h"
#include "vpui_testing/real_pool.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

constexpr int kMoveToTool = 1; // the explorer's: Usage, Move To, Delete

// The cases share the service: they change only the pools, their members'
// files and the explorer's saved place.
class MainWindowExplorers : public RealPool {
  protected:
    MainWindowExplorers() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        RealPool::SetUp();
        if (HasFatalFailure())
            return;
        server_ = std::make_unique<AppGUIServer>(requests_);
        ASSERT_TRUE(server_->IsOk());
        std::filesystem::remove(VP::GetExplorerPositionFilePathAsWxString().utf8_string());
    }
    void TearDown() override
    {
        if (HasFailure())
            TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
        DestroyTopLevelWindows();
        server_.reset();
        RealPool::TearDown();
    }

    // "P" of m1 and m2 (a.txt on m1) and "B" of m3 (b.txt), both mounted,
    // and the main window showing them.
    void OpenOnTwoPools()
    {
        Write(on(0, "a.txt"), "a");
        Write(on(2, "b.txt"), "b");
        void* moved = members_[2];
        ASSERT_TRUE(VP::svc_RemoveVolumeFromPool(&moved, true));
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_CreatePool(&b_, &result)) << std::hex << result;
        ASSERT_TRUE(VP::svc_SetPoolName(b_, wxS("B"), &result)) << std::hex << result;
        ASSERT_TRUE(VP::svc_SetPoolAutomountPreferenceForCurrentMachine(b_, false));
        void* member = nullptr;
        ASSERT_TRUE(VP::svc_AddVolumeToPool(b_, VP::PathFromBytes(volumes_[2]), 1, &member, &result))
            << std::hex << result;
        ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
        ASSERT_TRUE(VP::svc_MountPool(b_, 0, &result)) << std::hex << result;

        frame_ = OpenMainWindow();
        requests_.Track(frame_);
    }

    PoolExplorerFrame* Explore(void* pool) { return ExploreThroughMainWindow(frame_, pool); }
    void Close(PoolExplorerFrame* explorer) { ASSERT_TRUE(CloseThroughWindowManager(explorer)); }

    bool Gone(PoolExplorerFrame* explorer) const { return wxTopLevelWindows.Find(explorer) == nullptr; }

    void Run(std::vector<std::string> words)
    {
        const auto done = talvek::testing::run_program(words, root_.path());
        EXPECT_EQ(done.status, 0) << words[1] << ": " << done.out << done.err;
    }

    MainWindowRequests requests_;
    std::unique_ptr<AppGUIServer> server_;
    MainWindowFrame* frame_ = nullptr;
    void* b_ = nullptr;
};

TEST_F(MainWindowExplorers, ASecondPoolsExplorerOpensCascadedFromTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(OpenOnTwoPools());
    const std::string saved = VP::GetExplorerPositionFilePathAsWxString().utf8_string();
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "at the place saved by the last one closed" : "without a saved place");
        ASSERT_EQ(std::filesystem::exists(saved), stored);
        PoolExplorerFrame* first = Explore(pool_);
        ASSERT_NE(first, nullptr);
        PoolExplorerFrame* second = Explore(b_);
        ASSERT_NE(second, nullptr);
        const wxRect a = FrameOnScreen(first), b = FrameOnScreen(second);
        const int bar = TitleBarHeight(first);
        EXPECT_GT(bar, 0);
        // Down and right by a title bar's height: the first one's title shows.
        EXPECT_EQ(b.x, a.x + bar) << Text(a) << " " << Text(b);
        EXPECT_EQ(b.y, a.y + bar) << Text(a) << " " << Text(b);
        EXPECT_TRUE(ScreenOnDisplay().Contains(b)) << Text(b);
        if (stored) {
            EXPECT_FALSE(TakeScreenshot("MainWindowExplorers.TwoPoolsExplored").empty());
        }
        // The first closed last: its place is the one saved.
        ASSERT_NO_FATAL_FAILURE(Close(second));
        ASSERT_NO_FATAL_FAILURE(Close(first));
    }
}

// Another program dismounts "B": talvekcli, or an unmount of its mount
// point. Its explorer closes; "P"'s stays as it was.
TEST_F(MainWindowExplorers, AnExplorerWhosePoolAnotherProgramDismountsCloses)
{
    ASSERT_NO_FATAL_FAILURE(OpenOnTwoPools());
    MainWindowPanel& panel = frame_->Panel();
    PoolExplorerFrame* kept = Explore(pool_);
    ASSERT_NE(kept, nullptr);
    struct Route {
        const char* name;
        std::function<void()> dismount;
    };
    const Route routes[] = {
        {"talvekcli /dismount",
         [&] {
             Run({TALVEKCLI_PROGRAM, "/dismount", "B"});
         }},
        {"umount of its mount point",
         [&] {
             wxString at;
             ASSERT_TRUE(VP::svc_GetPoolMountPoint(b_, at));
             const std::string path = VP::BytesFromPath(at);
             ASSERT_EQ(umount2(path.c_str(), 0), 0) << path << ": " << std::strerror(errno);
         }},
    };
    bool first = true;
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        if (!std::exchange(first, false))
            Run({TALVEKCLI_PROGRAM, "/mount", "B"});
        PoolExplorerFrame* explorer = Explore(b_);
        ASSERT_NE(explorer, nullptr);
        EXPECT_TRUE(explorer->StatusBar()->ShowsOkIcon());
        EXPECT_EQ(explorer->StatusBar()->GetStatusText(0), "B");
        ASSERT_NO_FATAL_FAILURE(route.dismount());
        EXPECT_TRUE(PumpUntil([&] { return Gone(explorer); })) << explorer->StatusBar()->GetStatusText(0);
        EXPECT_EQ(panel.ExplorerCount(b_), 0u);
        ASSERT_FALSE(Gone(kept));
        EXPECT_EQ(panel.ExplorerCount(pool_), 1u);
        EXPECT_TRUE(kept->StatusBar()->ShowsOkIcon());
        EXPECT_EQ(kept->StatusBar()->GetStatusText(0), "P");
    }
}

// "P" dismounted by talvekcli while the explorer's Move To dialog is open:
// the window stays under its dialog, saying the pool is not mounted, and
// closes once the dialog has.
TEST_F(MainWindowExplorers, AnExplorerUnderItsDialogShowsItsPoolNotMountedThenCloses)
{
    ASSERT_NO_FATAL_FAILURE(OpenOnTwoPools());
    PoolExplorerFrame* explorer = Explore(pool_);
    ASSERT_NE(explorer, nullptr);
    PoolContentPanel* list = explorer->Panel()->Explore()->Content();
    long row = -1;
    for (long r = 0; r < list->GetItemCount(); ++r)
        if (list->GetItemText(r, kColumnName) == "a.txt")
            row = r;
    ASSERT_GE(row, 0);
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(row, rect));
    ClickAt(list->ClientToScreen(wxPoint(rect.x + rect.width / 3, rect.y + rect.height / 2)));
    ASSERT_TRUE(PumpUntil([&] { return explorer->Tools()->MoveButtonIsEnabled(); }));

    bool stayed = false;
    script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
        Run({TALVEKCLI_PROGRAM, "/dismount", "P"});
        mounted_ = false;
        PoolStatusBar* status = explorer->StatusBar();
        EXPECT_TRUE(PumpUntil([&] { return !status->ShowsOkIcon(); })) << status->GetStatusText(0);
        EXPECT_EQ(status->GetStatusText(0), "P (Not mounted)");
        stayed = !Gone(explorer) && frame_->Panel().ExplorerCount(pool_) == 1;
        EXPECT_FALSE(TakeScreenshot("MainWindowExplorers.NotMountedUnderItsDialog").empty());
        dialog.EndModal(wxID_CANCEL);
    }));
    ClickAt(ToolCentreOnScreen(explorer->GetToolBar(), kMoveToTool));
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    EXPECT_EQ(script_.Last().title, "Move to Member");
    EXPECT_TRUE(stayed) << "closed under its own dialog";
    EXPECT_TRUE(PumpUntil([&] { return Gone(explorer); }));
    EXPECT_EQ(frame_->Panel().ExplorerCount(pool_), 0u);
}

} // namespace
} // namespace VP_UI::testing
