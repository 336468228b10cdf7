// The explorer window on a desktop (openbox), on a pool of three tmpfs
// members mounted by the real talvekd and kova: every explorer of a session
// shows its members panel and status fields, a saved place is restored
// wholly on the screen, the content list's columns show whole, a click that
// activates the window selects only what it hits, a file deleted from the
// list leaves the keys in the list, and the keys alone move a file.
#include <wx/settings.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_program.h"
#include "log_capture.h"
#include "no_owner.h"
#include "private/explorer_settings.h"
#include "private/move_to_dialog.h"
#include "vplib/vp_client.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_service_contract.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/explored_pool.h"
#include "vpui_testing/real_pool.h"
#include "vpui_testing/toolkit_messages.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

// The main window's answer to a change: every explorer lists again.
struct RefreshingOwner : ExplorerOwner {
    void RefreshPoolList() override {}
    void RefreshAllExplorers() override
    {
        if (frame != nullptr)
            frame->Panel()->RefreshDisplayedFiles();
    }
    void CloseOpenOptimizationDialogs(const wxString&) override {}
    PoolExplorerFrame* frame = nullptr;
};

// An explorer as the main window opens it, placed by the window manager;
// closing it saves the settings file, as the main window's handler does.
PoolExplorerFrame* OpenExplorer(void* pool, std::shared_ptr<ExplorerOwner> owner)
{
    auto* frame = new PoolExplorerFrame(nullptr, pool, std::move(owner));
    frame->Bind(wxEVT_CLOSE_WINDOW, [frame](wxCloseEvent&) {
        frame->Hide();
        frame->SaveSettingsToFile();
        frame->Destroy();
    });
    EXPECT_TRUE(PumpUntilPlaced(frame));
    EXPECT_TRUE(PumpUntil([&] { return frame->Panel()->Explore()->Content()->GetItemCount() > 0; }));
    // Size events of the window manager's late answers come in after it.
    PumpFor(300ms);
    return frame;
}

void Close(PoolExplorerFrame* frame)
{
    frame->Close(true);
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.Find(frame) == nullptr; }));
}

// The cases share the service: they change only the pool, its members'
// files and the explorer's saved place.
class ExplorerWindow : public ExploredPool {
  protected:
    ExplorerWindow() : ExploredPool(Sharing::PerSuite) {}
    void TearDown() override
    {
        if (HasFailure())
            TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
        DestroyTopLevelWindows();
        RealPool::TearDown();
    }
    PoolExplorerFrame* Open() { return OpenExplorer(pool_, owner_); }
    // Lists "dir", then clicks the row of `name` with the mouse in the active
    // window, as a user picks a file; false when the row never shows.
    static bool ClickFileInDir(PoolExplorerFrame* frame, const char* name, wxUIActionSimulator& input)
    {
        ExplorePanel* explore = frame->Panel()->Explore();
        PoolContentPanel* list = explore->Content();
        if (!explore->SelectSubdirInTreePanel(wxS("dir")) ||
            !PumpUntil([&] { return RowNamed(list, name) >= 0; }) ||
            !PumpUntil([&] { return frame->IsActive(); }))
            return false;
        wxRect row;
        if (!list->GetItemRect(RowNamed(list, name), row))
            return false;
        input.MouseMove(list->ClientToScreen(wxPoint(row.x + row.width / 3, row.y + row.height / 2)));
        PumpFor(150ms);
        input.MouseClick();
        return true;
    }
    static long RowNamed(const PoolContentPanel* list, const char* name)
    {
        for (long row = 0; row < list->GetItemCount(); ++row)
            if (list->GetItemText(row, kColumnName) == name)
                return row;
        return -1;
    }
    static std::string SettingsPath() { return VP::GetExplorerPositionFilePathAsWxString().utf8_string(); }
    // A settings file of the window at `rect`, written before the first
    // window of the process (the toolkit shows that one late).
    static void SaveSettings(const wxRect& rect, int splitterSash)
    {
        ExplorerSettings settings;
        settings.x = rect.x;
        settings.y = rect.y;
        settings.width = rect.width;
        settings.height = rect.height;
        settings.splitterSash = splitterSash;
        settings.treeSash = rect.width / 3;
        settings.contentWidths = {40, 160, 80, 200, 160};
        settings.memberWidths = {150, 80, 70, 80, 80, 80};
        ASSERT_TRUE(WriteExplorerSettings(SettingsPath(), settings));
    }

    std::shared_ptr<ExplorerOwner> owner_ = std::make_shared<NoOwner>();
};

// The members panel below the explore panel, both shown in the window, and
// the status bar's four fields filled and in view.
void ExpectWhole(PoolExplorerFrame* frame, const std::string& which)
{
    SCOPED_TRACE(which);
    PoolExplorerPanel* panel = frame->Panel();
    VolumesPanel* members = panel->Members();
    const wxRect area = panel->GetScreenRect();
    const wxRect explore = panel->Explore()->GetScreenRect();
    const wxRect below = members->GetScreenRect();
    EXPECT_TRUE(members->IsShownOnScreen());
    EXPECT_GE(below.height, members->CalcPanelHeight()) << "members panel " << below.height << " px";
    EXPECT_TRUE(area.Contains(below)) << "members panel out of the window";
    EXPECT_GT(explore.height, 0);
    EXPECT_LE(explore.GetBottom(), below.GetTop());
    // Its list shows the three members.
    EXPECT_EQ(members->List()->GetItemCount(), 3u);

    PoolStatusBar* bar = frame->StatusBar();
    const wxRect status = bar->GetScreenRect();
    EXPECT_TRUE(FrameOnScreen(frame).Contains(status));
    EXPECT_GT(status.height, 0);
    EXPECT_EQ(bar->GetStatusText(0), "P");
    for (int field = 0; field < 4; ++field) {
        EXPECT_FALSE(bar->GetStatusText(field).empty()) << "field " << field;
        EXPECT_TRUE(bar->Field(field)->IsShownOnScreen()) << "field " << field;
        EXPECT_LT(bar->Field(field)->GetPosition().x, bar->GetClientSize().x) << "field " << field;
    }
    EXPECT_TRUE(ScreenOnDisplay().Contains(FrameOnScreen(frame)))
        << "frame " << FrameOnScreen(frame).x << "," << FrameOnScreen(frame).y;
}

TEST_F(ExplorerWindow, EveryExplorerOfTheSessionShowsItsMembersAndStatus)
{
    ASSERT_FALSE(fs::exists(SettingsPath()));
    PoolExplorerFrame* first = Open();
    ExpectWhole(first, "first explorer");
    ASSERT_NO_FATAL_FAILURE(Close(first));

    // The second opens from the settings the first left, a third beside it.
    const auto saved = ReadExplorerSettings(SettingsPath());
    ASSERT_TRUE(saved);
    EXPECT_GT(saved->splitterSash, 0);
    EXPECT_LT(saved->splitterSash, saved->height) << "splitter saved outside the window";
    PoolExplorerFrame* second = Open();
    ExpectWhole(second, "second explorer");
    PoolExplorerFrame* third = Open();
    ExpectWhole(third, "third explorer, the second still open");
    ExpectWhole(second, "second explorer, once the third opened");
    EXPECT_FALSE(TakeScreenshot("ExplorerWindow.TwoExplorers").empty());

    // Shrunk to its least size and grown again, then maximized: the panel
    // still holds both panes.
    second->SetSize(second->GetMinSize());
    PumpFor(300ms);
    second->SetSize(200, 100, 900, 640);
    ASSERT_TRUE(PumpUntil([&] { return FrameOnScreen(second).GetSize() == wxSize(900, 640); }));
    ASSERT_TRUE(PumpUntilPlaced(second));
    PumpFor(300ms);
    ExpectWhole(second, "second explorer shrunk and grown");
    second->Maximize(true);
    ASSERT_TRUE(PumpUntil(
        [&] { return second->IsMaximized() && FrameOnScreen(second).width == ScreenOnDisplay().width; }));
    PumpFor(300ms);
    ExpectWhole(second, "second explorer maximized");
    ASSERT_NO_FATAL_FAILURE(Close(third));
    ASSERT_NO_FATAL_FAILURE(Close(second));
    const auto last = ReadExplorerSettings(SettingsPath());
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->maximized);
    // The sash of the maximized window, which it opens as again.
    EXPECT_LT(last->splitterSash, ScreenOnDisplay().height);
    // Its normal place, not the maximized one: un-maximized, it goes back there.
    EXPECT_EQ(wxRect(last->x, last->y, last->width, last->height), wxRect(200, 100, 900, 640))
        << last->x << "," << last->y << " " << last->width << "x" << last->height;
}

TEST_F(ExplorerWindow, AStoredSplitterOutsideTheWindowIsNotRestored)
{
    // The file a bad session left: the members pane far below a 512 px
    // window; then one below the window by a little.
    for (const int sash : {88332, 505}) {
        SCOPED_TRACE(sash);
        ASSERT_NO_FATAL_FAILURE(SaveSettings({100, 100, 640, 512}, sash));
        PoolExplorerFrame* frame = Open();
        ExpectWhole(frame, "from the bad file");
        ASSERT_NO_FATAL_FAILURE(Close(frame));
    }
}

TEST_F(ExplorerWindow, ASavedPlaceIsRestoredWhollyOnTheScreen)
{
    const wxRect screen = ScreenOnDisplay();
    struct Case {
        const char* name;
        wxRect saved;
        bool kept; // the saved rectangle is the window's frame on the screen
    };
    // The first opens as the first window of the process.
    const Case cases[] = {
        {"on the screen", {100, 150, 900, 600}, true},
        {"past the right and bottom edges", {900, 700, 900, 600}, false},
        {"above and left of the screen", {-300, -200, 800, 500}, false},
        {"larger than the screen", {0, 0, 1600, 1300}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SaveSettings(c.saved, c.saved.height / 2));
        PoolExplorerFrame* frame = Open();
        const wxRect placed = FrameOnScreen(frame);
        EXPECT_TRUE(screen.Contains(placed))
            << placed.x << "," << placed.y << " " << placed.width << "x" << placed.height;
        if (c.kept) {
            EXPECT_EQ(placed, c.saved)
                << placed.x << "," << placed.y << " " << placed.width << "x" << placed.height;
        } else if (c.saved.width <= screen.width) {
            EXPECT_EQ(placed.GetSize(), c.saved.GetSize()) << "moved, not resized";
        }
        ExpectWhole(frame, c.name);
        ASSERT_NO_FATAL_FAILURE(Close(frame));
    }
}

TEST_F(ExplorerWindow, TheContentColumnsShowWhole)
{
    Write(on(1, "a file with a rather long name.txt"), "x");
    PoolExplorerFrame* frame = Open();
    PoolContentPanel* list = frame->Panel()->Explore()->Content();
    ASSERT_GT(list->GetItemCount(), 0);
    const auto columns = [&] {
        int sum = 0;
        for (int c = 0; c < kColumnCount; ++c)
            sum += list->GetColumnWidth(c);
        return sum;
    };
    // Every column at the default size, "Pool Member" last, lies in the list.
    EXPECT_LE(columns(), list->GetClientSize().x)
        << "columns " << columns() << " in " << list->GetClientSize().x;
    EXPECT_TRUE(ScreenOnDisplay().Contains(FrameOnScreen(frame)));
    // The widest date shown fits its column.
    int widest = 0;
    for (long row = 0; row < list->GetItemCount(); ++row)
        widest = std::max(widest, GetTextSize(list->GetItemText(row, kColumnDate), list).x);
    ASSERT_GT(widest, 0);
    EXPECT_GT(list->GetColumnWidth(kColumnDate), widest) << "date column cut";

    // Maximized, the name column takes the room the window gained.
    const int name = list->GetColumnWidth(kColumnName);
    frame->Maximize(true);
    ASSERT_TRUE(PumpUntil([&] { return frame->IsMaximized() && list->GetColumnWidth(kColumnName) > name; }))
        << list->GetColumnWidth(kColumnName);
    PumpFor(300ms);
    EXPECT_LE(columns(), list->GetClientSize().x);
    EXPECT_GT(list->GetColumnWidth(kColumnDate), widest);
}

TEST_F(ExplorerWindow, AClickThatActivatesTheWindowSelectsOnlyWhatItHits)
{
    // Another window of the desktop, in a corner, holds the activation.
    auto* other = new wxFrame(nullptr, wxID_ANY, wxS("Other"), wxPoint(0, 0), wxSize(240, 160));
    other->Show();
    ASSERT_TRUE(PumpUntilPlaced(other));
    enum class At { BelowTheRows, SecondRow };
    struct Case {
        const char* what;
        At at;
        int button;
    };
    const Case cases[] = {
        {"left click below the rows", At::BelowTheRows, wxMOUSE_BTN_LEFT},
        {"right click below the rows", At::BelowTheRows, wxMOUSE_BTN_RIGHT},
        {"left click on the second row", At::SecondRow, wxMOUSE_BTN_LEFT},
    };
    wxUIActionSimulator input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PoolExplorerFrame* frame = Open();
        PoolContentPanel* list = frame->Panel()->Explore()->Content();
        const long rows = list->GetItemCount();
        ASSERT_GE(rows, 2);
        wxRect row;
        ASSERT_TRUE(list->GetItemRect(c.at == At::SecondRow ? 1 : rows - 1, row));
        const int y = c.at == At::SecondRow ? row.y + row.height / 2 : row.GetBottom() + 2 * row.height;
        const wxPoint at = list->ClientToScreen(wxPoint(row.x + row.width / 3, y));
        ASSERT_TRUE(list->GetScreenRect().Contains(at)) << "no room below the rows";
        const std::vector<wxString> expected = c.at == At::SecondRow
                                                   ? std::vector<wxString>{list->GetItemText(1, kColumnName)}
                                                   : std::vector<wxString>{};
        if (FrameOnScreen(other).Contains(at)) {
            const wxRect screen = ScreenOnDisplay();
            other->Move(screen.GetRight() - 260, screen.GetBottom() - 200);
        }
        other->Raise();
        other->SetFocus();
        ASSERT_TRUE(PumpUntil([&] { return other->IsActive() && !frame->IsActive(); }));
        ASSERT_FALSE(FrameOnScreen(other).Contains(at));
        input.MouseMove(at);
        PumpFor(150ms);
        input.MouseClick(c.button);
        ASSERT_TRUE(PumpUntil([&] { return frame->IsActive(); }));
        PumpFor(300ms);
        std::vector<wxString> selected;
        for (const auto& [display, name] : list->GetSelectedItems())
            selected.push_back(display);
        EXPECT_EQ(selected, expected);
        EXPECT_EQ(frame->Tools()->DeleteButtonIsEnabled(), !expected.empty());
        ASSERT_NO_FATAL_FAILURE(Close(frame));
    }
}

TEST_F(ExplorerWindow, AFileDeletedFromTheListLeavesTheKeysInTheList)
{
    auto refreshing = std::make_shared<RefreshingOwner>();
    owner_ = refreshing;
    Write(on(0, "dir/one.txt"), "1");
    Write(on(0, "dir/two.txt"), "2");
    PoolExplorerFrame* frame = Open();
    refreshing->frame = frame;
    ExplorePanel* explore = frame->Panel()->Explore();
    PoolContentPanel* list = explore->Content();

    // A click on the file and the Delete key, confirmed; the progress dialog
    // closes by itself and the explorer lists the folder again.
    wxUIActionSimulator input;
    ASSERT_TRUE(ClickFileInDir(frame, "one.txt", input));
    ASSERT_TRUE(PumpUntil([&] { return frame->Tools()->DeleteButtonIsEnabled(); }));
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::Run([](wxDialog&) {}));
    input.Char(WXK_DELETE);
    ASSERT_TRUE(PumpUntil([&] { return !fs::exists(on(0, "dir/one.txt")); }, 60s));
    ASSERT_TRUE(PumpUntil([&] { return RowNamed(list, "one.txt") < 0 && RowNamed(list, "two.txt") >= 0; }));
    PumpFor(500ms);

    // The next Delete would act on the list, never on the folder the tree
    // shows, which the user did not pick.
    EXPECT_NE(wxWindow::FindFocus(), explore->Tree());
    const wxString folder = explore->Tree()->GetSelectedDirPath();
    for (const wxString& path : explore->GetPathsOfSelectedItems())
        EXPECT_NE(path.utf8_string(), folder.utf8_string());
    EXPECT_TRUE(fs::exists(on(0, "dir")));
    ASSERT_NO_FATAL_FAILURE(Close(frame));
}

TEST_F(ExplorerWindow, TheKeysMoveAFileToTheMemberTheyPick)
{
    Write(on(0, "dir/moved.txt"), "m");
    PoolExplorerFrame* frame = Open();
    wxUIActionSimulator input;
    ASSERT_TRUE(ClickFileInDir(frame, "moved.txt", input));
    ASSERT_TRUE(PumpUntil([&] { return frame->Tools()->MoveButtonIsEnabled(); }));

    // Ctrl+M, then Enter on the member the dialog's list starts on (nothing
    // selected yet); the progress dialog closes by itself.
    wxString picked;
    script_
        .Then(DialogAnswer::Run([&](wxDialog& dialog) {
            const wxListCtrl* members = static_cast<MoveToDialog&>(dialog).GetVolumesList();
            ASSERT_TRUE(PumpUntil([&] { return members->HasFocus(); }));
            EXPECT_EQ(members->GetSelectedItemCount(), 0);
            const long current = members->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
            picked = members->GetItemText(current < 0 ? 0 : current);
            input.Char(WXK_RETURN);
        }))
        .Then(DialogAnswer::Run([](wxDialog&) {}));
    input.Char('M', wxMOD_CONTROL);
    ASSERT_TRUE(PumpUntil([&] { return !fs::exists(on(0, "dir/moved.txt")); }, 60s));
    int holders = 0;
    for (int m = 1; m < 3; ++m)
        if (fs::exists(on(m, "dir/moved.txt"))) {
            ++holders;
            wxString name;
            EXPECT_TRUE(VP::svc_GetVolumeName(member(m), name));
            EXPECT_EQ(name.utf8_string(), picked.utf8_string());
        }
    EXPECT_EQ(holders, 1);
    ASSERT_NO_FATAL_FAILURE(Close(frame));
}

TEST_F(ExplorerWindow, AnExplorerResizedThroughTheWindowManagerReopensWhole)
{
    struct Case {
        const char* how;
        WindowManagerResize resize;
        wxSize frame;
    };
    const Case cases[] = {
        {"dragged with Alt and the right button", WindowManagerResize::AltRightDrag, {1133, 567}},
        {"asked by another program", WindowManagerResize::RequestedSize, {900, 700}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        PoolExplorerFrame* frame = Open();
        ASSERT_TRUE(ResizeThroughWindowManager(frame, c.frame, c.resize)) << Text(FrameOnScreen(frame));
        ASSERT_TRUE(PumpUntilPlaced(frame));
        PumpFor(300ms);
        ExpectWhole(frame, "resized");
        const wxRect resized = FrameOnScreen(frame);
        ASSERT_NO_FATAL_FAILURE(Close(frame));

        // Where it was closed, as large, both panes and the status shown.
        frame = Open();
        EXPECT_EQ(FrameOnScreen(frame), resized) << Text(FrameOnScreen(frame));
        ExpectWhole(frame, "reopened");
        if (c.resize == WindowManagerResize::AltRightDrag) {
            EXPECT_FALSE(TakeScreenshot("ExplorerWindow.ReopenedAfterResize").empty());
        }
        ASSERT_NO_FATAL_FAILURE(Close(frame));
    }
}

// One start of the program for AResizedExplorerReopensWholeInItsProcessAndAtTheNextStart,
// told by kStartVariable what to do and writing to kPlacesVariable's file
// where its explorer opened, where it was resized to and where it opened
// again in the same process.
constexpr char kStartVariable[] = "VPUI_EXPLORER_START";   // pool handle, frame width and height (0 0: none)
constexpr char kPlacesVariable[] = "VPUI_EXPLORER_PLACES"; // "x,y wxh" lines: opened, resized, reopened
constexpr char kShotVariable[] = "VPUI_EXPLORER_SHOT";     // a screenshot's name, when one is kept

// The explorer the first of its kind in its process, as at a program's
// start (the main window has no resize border, and the toolkit learns each
// kind's frame from the window manager once): opened from the settings the
// last start left, checked whole, and when asked resized through the window
// manager, closed (which saves its settings) and opened again in the same
// process, as the user did; closed. Only the parent runs it.
TEST(ExplorerWindowStart, DISABLED_OpensResizesAndCloses)
{
    const char* places = std::getenv(kPlacesVariable);
    void* pool = nullptr;
    wxSize size;
    if (places == nullptr || !ReadCaseStart(kStartVariable, &pool, &size.x, &size.y))
        GTEST_SKIP() << "run by ExplorerWindow";
    RealService service{RealService::ParentsService{}};
    ASSERT_TRUE(service.Connect());

    // GTK refuses what is asked of a window not yet on the screen with a
    // critical message, and the toolkit then answers from memory it never
    // filled (once a height of 45583 px). (The toolkit lays the toolbar out
    // in a placeholder while it waits for the window manager, a warning of
    // no consequence.)
    ToolkitMessages messages;
    const auto noCriticals = [&](const char* when) {
        std::vector<std::string> criticals = messages.Take();
        std::erase_if(criticals,
                      [](const std::string& line) { return line.find("-CRITICAL **") == line.npos; });
        EXPECT_EQ(criticals, std::vector<std::string>()) << when;
    };
    PoolExplorerFrame* frame = OpenExplorer(pool, std::make_shared<NoOwner>());
    noCriticals("opened at the start");
    ExpectWhole(frame, "opened at the start");
    std::ofstream out(places);
    out << Text(FrameOnScreen(frame)) << "\n";
    if (const char* shot = std::getenv(kShotVariable)) {
        EXPECT_FALSE(TakeScreenshot(shot).empty());
    }
    if (size.x > 0) {
        ASSERT_TRUE(ResizeThroughWindowManager(frame, size, WindowManagerResize::AltRightDrag))
            << Text(FrameOnScreen(frame));
        ASSERT_TRUE(PumpUntilPlaced(frame));
        PumpFor(300ms);
        ExpectWhole(frame, "resized");
        out << Text(FrameOnScreen(frame)) << "\n";
        ASSERT_NO_FATAL_FAILURE(Close(frame));
        frame = OpenExplorer(pool, std::make_shared<NoOwner>());
        noCriticals("opened again in the same process");
        ExpectWhole(frame, "opened again in the same process");
        out << Text(FrameOnScreen(frame)) << "\n";
    }
    out.close();
    ASSERT_NO_FATAL_FAILURE(Close(frame));
    service.Stop();
}

TEST_F(ExplorerWindow, AResizedExplorerReopensWholeInItsProcessAndAtTheNextStart)
{
    const std::string places = root_.join("places");
    const auto start = [&](wxSize size, const char* shot) {
        TellCaseStart(kStartVariable, pool_, size.x, size.y);
        setenv(kPlacesVariable, places.c_str(), 1);
        if (shot != nullptr)
            setenv(kShotVariable, shot, 1);
        const std::string log = root_.join("start.log");
        const int status = RunCaseInNewProcess("ExplorerWindowStart.DISABLED_OpensResizesAndCloses", log);
        for (const char* name : {kStartVariable, kPlacesVariable, kShotVariable})
            unsetenv(name);
        std::vector<std::string> lines;
        std::ifstream in(places);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        EXPECT_EQ(status, 0) << talvek::testing::read_whole_file(log);
        return lines;
    };
    // The first start: resized by the user as the explorer was,
    // closed and opened again: where and as large as it was closed.
    const auto first = start({1133, 567}, nullptr);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2], first[1]);
    // The next start: the same.
    const auto next = start({0, 0}, "ExplorerWindow.ReopenedAtTheNextStart");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], first[1]);
}

TEST_F(ExplorerWindow, ASavedFileWithImpossibleValuesIsIgnored)
{
    LogCapture log(root_.path(), false);
    // The place and size of an explorer without the file (its width fitted
    // to its columns, give or take a pixel).
    PoolExplorerFrame* frame = Open();
    const wxRect defaults = FrameOnScreen(frame);
    ASSERT_NO_FATAL_FAILURE(Close(frame));
    const auto near = [&](const wxRect& r) {
        return std::abs(r.x - defaults.x) <= 1 && std::abs(r.y - defaults.y) <= 1 &&
               std::abs(r.width - defaults.width) <= 2 && r.height == defaults.height;
    };
    struct Case {
        const char* name;
        wxRect saved;
    };
    const Case cases[] = {
        {"a negative width", {100, 100, -640, 512}},
        {"taller than X keeps (a broken session's file)", {147, -16577, 1133, 44944}},
        {"off every screen", {3000, 2000, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SaveSettings(c.saved, 300));
        frame = Open();
        EXPECT_TRUE(near(FrameOnScreen(frame))) << Text(FrameOnScreen(frame)) << " for " << Text(defaults);
        ExpectWhole(frame, c.name);
        EXPECT_TRUE(log.has("Ignoring the stored settings of the pool explorer: impossible values (frame " +
                            std::to_string(c.saved.x) + ", " + std::to_string(c.saved.y) + ", " +
                            std::to_string(c.saved.width) + " x " + std::to_string(c.saved.height) + ")"))
            << log.text();
        ASSERT_NO_FATAL_FAILURE(Close(frame));
    }
}

TEST_F(ExplorerWindow, ASecondExplorerOpensCascadedFromTheFirst)
{
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "from a settings file" : "without a settings file");
        std::filesystem::remove(SettingsPath());
        if (stored) {
            ASSERT_NO_FATAL_FAILURE(SaveSettings({100, 120, 900, 600}, 300));
        }
        PoolExplorerFrame* first = Open();
        PoolExplorerFrame* second = Open();
        const wxRect a = FrameOnScreen(first), b = FrameOnScreen(second);
        const int bar = TitleBarHeight(first);
        EXPECT_GT(bar, 0);
        // Down and right by a title bar's height: the first one's title shows.
        EXPECT_EQ(b.x, a.x + bar) << Text(a) << " " << Text(b);
        EXPECT_EQ(b.y, a.y + bar) << Text(a) << " " << Text(b);
        EXPECT_NEAR(b.width, a.width, stored ? 0 : 2) << Text(a) << " " << Text(b);
        EXPECT_EQ(b.height, a.height) << Text(a) << " " << Text(b);
        EXPECT_TRUE(ScreenOnDisplay().Contains(b)) << Text(b);
        ExpectWhole(first, "the first");
        ExpectWhole(second, "the second");
        if (stored) {
            EXPECT_FALSE(TakeScreenshot("ExplorerWindow.TwoExplorersOneAfterTheOther").empty());
        }
        ASSERT_NO_FATAL_FAILURE(Close(second));
        ASSERT_NO_FATAL_FAILURE(Close(first));
    }
}

} // namespace
} // namespace VP_UI::testing
