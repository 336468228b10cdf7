// The harness's window manager: windows are framed and placed by it, read
// from the X server, and a new window takes the keyboard as on a desktop.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/textctrl.h>

#include "vpui_testing/gui_test.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

using HarnessWindowManager = GuiTest;

TEST_F(HarnessWindowManager, FramesAndPlacesWindowsAndGivesNewOnesTheKeyboard)
{
    ASSERT_TRUE(WindowManagerRunning());
    EXPECT_EQ(ScreenOnDisplay(), wxRect(0, 0, 1280, 1024));
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Placed frame", wxDefaultPosition, wxSize(400, 300));
    auto* text = new wxTextCtrl(frame, wxID_ANY);
    frame->Show();
    ASSERT_TRUE(PumpUntilPlaced(frame));

    frame->Move(wxPoint(200, 150));
    ASSERT_TRUE(PumpUntil([&] { return FrameOnScreen(frame).GetPosition() == wxPoint(200, 150); }))
        << FrameOnScreen(frame).GetPosition().x << "," << FrameOnScreen(frame).GetPosition().y;
    ASSERT_TRUE(PumpUntilPlaced(frame));
    // The toolkit's rectangle is the window manager's frame, title bar and
    // border around the client area.
    const wxRect placed = FrameOnScreen(frame);
    EXPECT_EQ(placed.GetSize(), wxSize(400, 300));
    const wxRect client(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize());
    EXPECT_TRUE(placed.Contains(client));
    EXPECT_GT(client.y, placed.y + 10) << "no title bar";

    // Keys go to the window the manager focused.
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == text; }));
    ASSERT_TRUE(PressKeyOver(text, "x"));
    EXPECT_TRUE(PumpUntil([&] { return text->GetValue() == "x"; })) << text->GetValue();
}

} // namespace
} // namespace VP_UI::testing
