// The explorer's panes as a desktop user sizes its window through the window
// manager (openbox), on a pool of three tmpfs members mounted by the real
// talvekd and kova: the members pane keeps its height and the file area
// takes the rest, the folder tree and the content list each keep a share of
// every width, and a size left is the size it opens at again, in the same
// process and at the program's next start. The explorer is opened through
// the main window's Explore tool and closed through the window manager.
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child_program.h"
#include "main_window_road.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/window_factory.h"
#include "vpui_testing/explored_pool.h"
#include "vpui_testing/gui_run.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

// Settled: the toolkit agrees with the window manager's frame for a few
// turns of the loop, and the panes have had theirs.
void Settle(PoolExplorerFrame* frame)
{
    wxRect last;
    int stable = 0;
    ASSERT_TRUE(PumpUntil([&] {
        PumpFor(100ms);
        return SettledOnScreen(frame, last, stable);
    })) << Text(FrameOnScreen(frame))
        << " toolkit " << Text(frame->GetScreenRect());
    PumpFor(300ms);
}

// An explorer opened through the main window, placed and settled; the
// panes take the window manager's late size events meanwhile.
PoolExplorerFrame* OpenExplorer(MainWindowFrame* main, void* pool)
{
    PoolExplorerFrame* frame = ExploreThroughMainWindow(main, pool);
    EXPECT_NE(frame, nullptr) << "no explorer opened";
    PumpFor(300ms);
    return frame;
}

// Closed by the window manager; the main window saves its settings file.
void Close(PoolExplorerFrame* frame)
{
    ASSERT_TRUE(CloseThroughWindowManager(frame));
}

// Maximized or restored as a user does it: a double click on the title bar.
bool ToggleMaximizeThroughWindowManager(PoolExplorerFrame* frame)
{
    const bool was = frame->IsMaximized();
    const wxRect outer = FrameOnScreen(frame);
    const wxPoint at(outer.x + outer.width / 2, outer.y + TitleBarHeight(frame) / 2);
    wxUIActionSimulator input;
    input.MouseMove(at);
    PumpFor(150ms);
    input.MouseDblClick();
    return PumpUntil([&] { return frame->IsMaximized() != was; });
}

// The panes as the widgets hold them.
struct Panes {
    int splitter = 0; // the splitter's height: the file area, its sash and the members pane
    int sash = 0;
    int explore = 0; // the file area's height
    int members = 0; // the members pane's height
    int tree = 0;    // the folder tree's height
    int list = 0;    // the content list's height
    int area = 0;    // the file area's width
    int treeWidth = 0;
    int listWidth = 0;
};

Panes Read(const PoolExplorerFrame* frame)
{
    const PoolExplorerPanel* panel = frame->Panel();
    const ExplorePanel* explore = panel->Explore();
    Panes p;
    p.splitter = panel->Splitter()->GetClientSize().y;
    p.sash = panel->Splitter()->GetSashSize();
    p.explore = explore->GetSize().y;
    p.members = panel->Members()->GetSize().y;
    p.tree = explore->Tree()->IsShownOnScreen() ? explore->Tree()->GetSize().y : 0;
    p.list = explore->Content()->IsShownOnScreen() ? explore->Content()->GetSize().y : 0;
    p.area = explore->GetClientSize().x;
    p.treeWidth = explore->Tree()->IsShownOnScreen() ? explore->Tree()->GetSize().x : 0;
    p.listWidth = explore->Content()->IsShownOnScreen() ? explore->Content()->GetSize().x : 0;
    return p;
}

std::string Describe(const Panes& p)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "splitter %d: file area %d (tree %d, list %d), members %d; widths %d: %d + %d", p.splitter,
                  p.explore, p.tree, p.list, p.members, p.area, p.treeWidth, p.listWidth);
    return text;
}

// The members pane `members` high (its own height at least), the file area
// the rest of the splitter, the tree and the list as high as the file area.
void ExpectFileAreaTakesTheRest(const PoolExplorerFrame* frame, int members, const std::string& which)
{
    SCOPED_TRACE(which + ", frame " + Text(FrameOnScreen(frame)));
    const Panes p = Read(frame);
    EXPECT_GE(p.members, frame->Panel()->Members()->CalcPanelHeight()) << Describe(p);
    EXPECT_EQ(p.members, members) << Describe(p);
    EXPECT_EQ(p.explore, p.splitter - p.sash - p.members) << Describe(p);
    EXPECT_EQ(p.tree, p.explore) << Describe(p);
    EXPECT_EQ(p.list, p.explore) << Describe(p);
}

// The tree and the list side by side, each with a share of the file area's
// width that shows its rows.
void ExpectBothPanesShare(const PoolExplorerFrame* frame, const std::string& which)
{
    SCOPED_TRACE(which + ", frame " + Text(FrameOnScreen(frame)));
    const Panes p = Read(frame);
    const int usable = std::min(p.area / 4, 160);
    EXPECT_GE(p.treeWidth, usable) << Describe(p);
    EXPECT_GE(p.listWidth, usable) << Describe(p);
    EXPECT_LE(p.treeWidth + p.listWidth, p.area) << Describe(p);
    const ExplorePanel* explore = frame->Panel()->Explore();
    EXPECT_TRUE(FrameOnScreen(frame).Contains(explore->Content()->GetScreenRect())) << Describe(p);
}

// The explorer's pool, and the main window showing it.
class ExplorerSize : public ExploredPool {
  protected:
    ExplorerSize() : ExploredPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        ExploredPool::SetUp();
        if (HasFatalFailure())
            return;
        main_ = OpenMainWindow();
    }
    void TearDown() override
    {
        if (HasFailure())
            TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
        DestroyTopLevelWindows();
        RealPool::TearDown();
    }
    PoolExplorerFrame* Open() { return OpenExplorer(main_, pool_); }

    MainWindowFrame* main_ = nullptr;
};

TEST_F(ExplorerSize, TheFileAreaTakesEverySizeChange)
{
    PoolExplorerFrame* frame = Open();
    ASSERT_NE(frame, nullptr);
    const int members = Read(frame).members;
    ExpectFileAreaTakesTheRest(frame, members, "opened");

    // Shrunk to its smallest by the user, closed, opened again there and
    // maximized, then restored and sized again: the members pane as high as
    // it was, the file area the rest.
    const wxSize smallest = frame->GetMinSize();
    ASSERT_TRUE(ResizeThroughWindowManager(frame, smallest, WindowManagerResize::AltRightDrag))
        << Text(FrameOnScreen(frame));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ExpectFileAreaTakesTheRest(frame, members, "at its smallest");
    ASSERT_NO_FATAL_FAILURE(Close(frame));
    frame = Open();
    ASSERT_NE(frame, nullptr);
    ExpectFileAreaTakesTheRest(frame, members, "opened again at its smallest");
    ASSERT_TRUE(ToggleMaximizeThroughWindowManager(frame));
    ASSERT_TRUE(PumpUntil([&] { return FrameOnScreen(frame).width == ScreenOnDisplay().width; }));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ExpectFileAreaTakesTheRest(frame, members, "maximized");
    EXPECT_FALSE(TakeScreenshot("ExplorerSize.MaximizedFromItsSmallest").empty());
    ASSERT_TRUE(ToggleMaximizeThroughWindowManager(frame));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ExpectFileAreaTakesTheRest(frame, members, "restored");
    ASSERT_TRUE(ResizeThroughWindowManager(frame, {1000, 650}, WindowManagerResize::AltRightDrag))
        << Text(FrameOnScreen(frame));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ExpectFileAreaTakesTheRest(frame, members, "1000x650");

    // Closed maximized: it opens maximized as it was left.
    ASSERT_TRUE(ToggleMaximizeThroughWindowManager(frame));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ASSERT_NO_FATAL_FAILURE(Close(frame));
    frame = Open();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return frame->IsMaximized(); }));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ExpectFileAreaTakesTheRest(frame, members, "opened maximized");
    ASSERT_TRUE(ToggleMaximizeThroughWindowManager(frame));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ExpectFileAreaTakesTheRest(frame, members, "opened maximized, restored");
    ASSERT_NO_FATAL_FAILURE(Close(frame));
}

TEST_F(ExplorerSize, TheTreeAndTheListShareEveryWidth)
{
    PoolExplorerFrame* frame = Open();
    ASSERT_NE(frame, nullptr);
    ExpectBothPanesShare(frame, "opened");
    const int height = FrameOnScreen(frame).height;
    const int narrowest = frame->GetMinSize().x;
    for (const int width : {narrowest, 400, narrowest, 1100, 700}) {
        ASSERT_TRUE(ResizeThroughWindowManager(frame, {width, height}, WindowManagerResize::AltRightDrag))
            << Text(FrameOnScreen(frame));
        ASSERT_NO_FATAL_FAILURE(Settle(frame));
        ExpectBothPanesShare(frame, std::to_string(width) + " px wide");
        if (width == narrowest) {
            EXPECT_FALSE(TakeScreenshot("ExplorerSize.Narrowest").empty());
        }
    }
    // Opened again at its narrowest.
    ASSERT_TRUE(ResizeThroughWindowManager(frame, {narrowest, height}, WindowManagerResize::AltRightDrag));
    ASSERT_NO_FATAL_FAILURE(Settle(frame));
    ASSERT_NO_FATAL_FAILURE(Close(frame));
    frame = Open();
    ASSERT_NE(frame, nullptr);
    ExpectBothPanesShare(frame, "opened again at its narrowest");
    ASSERT_NO_FATAL_FAILURE(Close(frame));
}

// One start of the program for ASizeLeftIsTheSizeItOpensAt, told by
// kStartVariable the pool and the frame to size the explorer to (0 0: none),
// writing to kPlacesVariable's file the frame it opened with and, when
// sized, the frame it was closed with and the ones it opened with again in
// the same process, each after the last was closed. Only the parent runs it.
constexpr char kStartVariable[] = "VPUI_EXPLORER_SIZE_START";
constexpr char kPlacesVariable[] = "VPUI_EXPLORER_SIZE_PLACES";
constexpr int kOpeningsAgain = 3;

TEST(ExplorerSizeStart, DISABLED_OpensSizesAndCloses)
{
    const char* places = std::getenv(kPlacesVariable);
    void* pool = nullptr;
    wxSize size;
    if (places == nullptr || !ReadCaseStart(kStartVariable, &pool, &size.x, &size.y))
        GTEST_SKIP() << "run by ExplorerSize";
    RealService service{RealService::ParentsService{}};
    ASSERT_TRUE(service.Connect());

    MainWindowFrame* main = OpenMainWindow();
    PoolExplorerFrame* frame = OpenExplorer(main, pool);
    ASSERT_NE(frame, nullptr);
    std::ofstream out(places);
    out << Text(FrameOnScreen(frame)) << "\n";
    const int members = Read(frame).members;
    ExpectFileAreaTakesTheRest(frame, members, "opened at the start");
    ExpectBothPanesShare(frame, "opened at the start");
    if (size.x > 0) {
        ASSERT_TRUE(ResizeThroughWindowManager(frame, size, WindowManagerResize::AltRightDrag))
            << Text(FrameOnScreen(frame));
        ASSERT_NO_FATAL_FAILURE(Settle(frame));
        out << Text(FrameOnScreen(frame)) << "\n";
        // Each opening is a chance for the toolkit to learn the frame late.
        for (int again = 0; again < kOpeningsAgain; ++again) {
            ASSERT_NO_FATAL_FAILURE(Close(frame));
            frame = OpenExplorer(main, pool);
            ASSERT_NE(frame, nullptr);
            out << Text(FrameOnScreen(frame)) << "\n";
            ExpectFileAreaTakesTheRest(frame, members, "opened again in the same process");
        }
    } else {
        ASSERT_TRUE(ToggleMaximizeThroughWindowManager(frame));
        ASSERT_NO_FATAL_FAILURE(Settle(frame));
        ExpectFileAreaTakesTheRest(frame, members, "maximized at the start");
        ASSERT_TRUE(ToggleMaximizeThroughWindowManager(frame));
        ASSERT_NO_FATAL_FAILURE(Settle(frame));
    }
    out.close();
    ASSERT_NO_FATAL_FAILURE(Close(frame));
    DestroyTopLevelWindows();
    service.Stop();
}

TEST_F(ExplorerSize, ASizeLeftIsTheSizeItOpensAt)
{
    const std::string places = root_.join("places");
    const auto start = [&](wxSize size) {
        TellCaseStart(kStartVariable, pool_, size.x, size.y);
        setenv(kPlacesVariable, places.c_str(), 1);
        const std::string log = root_.join("start.log");
        const int status = RunCaseInNewProcess("ExplorerSizeStart.DISABLED_OpensSizesAndCloses", log);
        unsetenv(kStartVariable);
        unsetenv(kPlacesVariable);
        std::vector<std::string> lines;
        std::ifstream in(places);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        EXPECT_EQ(status, 0) << talvek::testing::read_whole_file(log);
        return lines;
    };
    // Its smallest, and a size of the user's: closed and opened again in the
    // same process, then at the next start, as large as it was left.
    for (const bool smallest : {true, false}) {
        SCOPED_TRACE(smallest ? "its smallest" : "900x600");
        wxSize size(900, 600);
        if (smallest) {
            PoolExplorerFrame* frame = Open();
            ASSERT_NE(frame, nullptr);
            size = frame->GetMinSize();
            ASSERT_NO_FATAL_FAILURE(Close(frame));
        }
        const auto first = start(size);
        ASSERT_EQ(first.size(), 2u + kOpeningsAgain);
        for (std::size_t again = 2; again < first.size(); ++again)
            EXPECT_EQ(first[again], first[1]) << "opening " << again - 1 << " in the same process";
        const auto next = start({0, 0});
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0], first[1]);
    }
}

} // namespace
} // namespace VP_UI::testing
