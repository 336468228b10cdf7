// The main window on a desktop (openbox): centred at its first start,
// reopened at a saved place, and never partly off the screen.
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/toolbar.h>
#include <wx/weakref.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_program.h"
#include "log_capture.h"
#include "qx/qx_le.h"
#include "scripted_windows.h"
#include "vplib/vp_paths.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

class MainWindowPlaces : public GuiTest {
  protected:
    void SetUp() override { ASSERT_TRUE(fake.Started()); }
    void TearDown() override
    {
        if (HasFailure())
            TakeScreenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
        GuiTest::TearDown();
    }
    MainWindowFrame* Show()
    {
        auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
        frame->Show();
        EXPECT_TRUE(PumpUntilPlaced(frame));
        PumpFor(300ms);
        EXPECT_TRUE(PumpUntilPlaced(frame));
        return frame;
    }
    static void Close(MainWindowFrame* frame)
    {
        wxWeakRef<wxFrame> gone(frame);
        frame->Close();
        ASSERT_TRUE(PumpUntil([&] { return !gone; }));
    }
    static std::string PositionFile() { return VP::GetMainWindowPositionFilePathAsWxString().utf8_string(); }
    static void SavePosition(int x, int y)
    {
        std::uint8_t bytes[8];
        qx_put_le32(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(x)));
        qx_put_le32(bytes + 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(y)));
        std::ofstream(PositionFile(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }

    FakeService fake;
};

TEST_F(MainWindowPlaces, TheFirstStartIsCentred)
{
    for (const char* why : {"no position file", "a position file of 7 bytes"}) {
        SCOPED_TRACE(why);
        if (std::string(why) != "no position file")
            std::ofstream(PositionFile(), std::ios::binary | std::ios::trunc) << "1234567";
        MainWindowFrame* frame = Show();
        const wxRect screen = ScreenOnDisplay();
        const wxRect placed = FrameOnScreen(frame);
        EXPECT_TRUE(screen.Contains(placed)) << Text(placed);
        // Centred as a whole, within the height of the window manager's
        // title bar, which the toolkit may learn only once it is shown.
        const int bar = placed.height - frame->GetClientSize().y - frame->GetToolBar()->GetSize().y -
                        frame->GetMenuBar()->GetSize().y;
        EXPECT_NEAR(placed.x + placed.width / 2, screen.width / 2, 2) << Text(placed);
        EXPECT_NEAR(placed.y + placed.height / 2, screen.height / 2, std::max(2, bar)) << Text(placed);
        frame->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.IsEmpty(); }));
    }
}

TEST_F(MainWindowPlaces, ASavedPlaceIsRestoredWhollyOnTheScreen)
{
    const wxRect screen = ScreenOnDisplay();
    struct Case {
        const char* name;
        wxPoint saved;
        bool kept; // the window's frame is at the saved place
    };
    const Case cases[] = {
        {"on the screen", {200, 100}, true},
        {"the corner", {0, 0}, true},
        {"past the right and bottom edges", {1100, 900}, false},
        {"above and left of the screen", {-150, -80}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavePosition(c.saved.x, c.saved.y);
        MainWindowFrame* frame = Show();
        const wxRect placed = FrameOnScreen(frame);
        EXPECT_TRUE(screen.Contains(placed)) << Text(placed);
        if (c.kept) {
            EXPECT_EQ(placed.GetPosition(), c.saved) << Text(placed);
        }
        // Closing saves where it is; the next start comes back there.
        ASSERT_NO_FATAL_FAILURE(Close(frame));
        frame = Show();
        EXPECT_EQ(FrameOnScreen(frame).GetPosition(), placed.GetPosition()) << Text(FrameOnScreen(frame));
        frame->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.IsEmpty(); }));
    }
}

// One start of the program for ASavedPlaceOffAnEdgeReopensWhollyOnTheWorkArea:
// the main window opened as the first window of its process, from the place
// the position file holds; where its frame lies is written to the file
// kPlaceVariable names, then it closes (which saves its place). Only the
// parent runs it.
constexpr char kPlaceVariable[] = "VPUI_MAIN_WINDOW_PLACE";

TEST(MainWindowStart, DISABLED_OpensAndCloses)
{
    const char* out = std::getenv(kPlaceVariable);
    if (out == nullptr)
        GTEST_SKIP() << "run by MainWindowPlaces";
    FakeService fake;
    ASSERT_TRUE(fake.Started());
    LogCapture log(std::getenv("TALVEK_ROOT"), false);
    auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    frame->Show();
    ASSERT_TRUE(PumpUntilPlaced(frame));
    // The window manager's late answers, and any move they bring, come in after it.
    PumpFor(300ms);
    ASSERT_TRUE(PumpUntilPlaced(frame));
    std::ofstream(out) << Text(FrameOnScreen(frame)) << "\n";
    wxWeakRef<wxFrame> gone(frame);
    frame->Close();
    ASSERT_TRUE(PumpUntil([&] { return !gone; }));
}

TEST_F(MainWindowPlaces, ASavedPlaceOffAnEdgeReopensWhollyOnTheWorkArea)
{
    const wxRect screen = ScreenOnDisplay();
    const std::string out = root_.join("place");
    const auto start = [&] {
        setenv(kPlaceVariable, out.c_str(), 1);
        const std::string log = root_.join("start.log");
        const int status = RunCaseInNewProcess("MainWindowStart.DISABLED_OpensAndCloses", log);
        unsetenv(kPlaceVariable);
        EXPECT_EQ(status, 0) << talvek::testing::read_whole_file(log);
        wxRect placed;
        std::ifstream in(out);
        char comma = 0, times = 0;
        in >> placed.x >> comma >> placed.y >> placed.width >> times >> placed.height;
        return placed;
    };
    // Where a first start puts it, its size with the window manager's frame.
    std::filesystem::remove(PositionFile());
    const wxRect centred = start();
    ASSERT_FALSE(centred.IsEmpty());
    const wxSize size = centred.GetSize();
    struct Case {
        const char* name;
        wxPoint saved;
        wxPoint expected; // the frame's top left corner
        bool ignored;     // the saved place is no place: centred, logged
    };
    const int right = screen.GetRight() + 1 - size.x, bottom = screen.GetBottom() + 1 - size.y;
    const Case cases[] = {
        {"past the bottom edge", {200, 900}, {200, bottom}, false},
        {"past the right edge", {1100, 200}, {right, 200}, false},
        {"past the right and bottom edges", {764, 502}, {right, bottom}, false},
        {"past the left edge", {-150, 200}, {0, 200}, false},
        {"past the top edge", {200, -80}, {200, 0}, false},
        {"on the screen", {100, 50}, {100, 50}, false},
        {"off every screen", {3000, 2000}, centred.GetPosition(), true},
        {"beyond what X keeps", {-40000, 100}, centred.GetPosition(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavePosition(c.saved.x, c.saved.y);
        const wxRect placed = start();
        EXPECT_EQ(placed, wxRect(c.expected, size)) << Text(placed);
        EXPECT_TRUE(screen.Contains(placed)) << Text(placed);
        const std::string ignored = "Ignoring the window position " + std::to_string(c.saved.x) + ", " +
                                    std::to_string(c.saved.y) + " of position file '" + PositionFile() +
                                    "': it lies off every screen";
        EXPECT_EQ(talvek::testing::read_whole_file(root_.join("var/log/ui.log")).find(ignored) !=
                      std::string::npos,
                  c.ignored);
    }
}

} // namespace
} // namespace VP_UI::testing
