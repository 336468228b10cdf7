// The main window on a desktop (openbox): centred at its first start,
// reopened at a saved place, and never partly off the screen.
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/toolbar.h>
#include <wx/weakref.h>

#include <cstdint>
#include <fstream>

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

std::string Text(const wxRect& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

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

} // namespace
} // namespace VP_UI::testing
