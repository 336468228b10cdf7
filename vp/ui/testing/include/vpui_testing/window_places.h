// Where a top-level window lies on the screen, as the X server holds it: with
// the window manager's frame, after the window manager placed it.
#pragma once

#include <wx/gdicmn.h>

#include <chrono>

class wxTopLevelWindow;

namespace VP_UI::testing {

// Whether this test program runs a window manager (vpui_gui_tests(...
// WINDOW_MANAGER)).
bool WindowManagerRunning();

// The window's outer frame on the screen (the window manager's border and
// title bar included), read from the X server; empty while it is not mapped.
wxRect FrameOnScreen(const wxTopLevelWindow* window);

// Runs the event loop until the window is shown, the window manager (when
// one runs) has framed it, and the toolkit has taken in the place the
// window manager gave it: its screen rectangle is the frame's.
bool PumpUntilPlaced(const wxTopLevelWindow* window,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The whole screen of the run (1280x1024).
wxRect ScreenOnDisplay();

} // namespace VP_UI::testing
