// Where a top-level window lies on the screen, as the X server holds it: with
// the window manager's frame, after the window manager placed it.
#pragma once

#include <wx/gdicmn.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class wxToolBar;
class wxTopLevelWindow;
class wxWindow;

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

// How a test resizes a window through the window manager, as a user or
// another program does.
enum class WindowManagerResize {
    // The pointer pressed with Alt and the right button in the window's lower
    // right quarter and dragged: openbox resizes from that corner, as it does
    // when the user drags the frame's border.
    AltRightDrag,
    // Another program asks for the size (xdotool windowsize on the window).
    RequestedSize,
};
// Resizes the window's frame (the window manager's title bar and border
// included) to `frame` through the window manager, running the event loop
// until the X server holds that size; false when it never does.
bool ResizeThroughWindowManager(const wxTopLevelWindow* window, const wxSize& frame, WindowManagerResize how);

// A point of the window's title bar that no other window covers, where a
// user clicks to raise it; none when it is wholly covered or not mapped.
std::optional<wxPoint> VisibleTitlePoint(const wxTopLevelWindow* window);

// Closes the window as a user does through the window manager: made active
// by a click on its title bar where it is not, then Alt+F4. True once the
// window is gone (destroyed by its own close handling).
bool CloseThroughWindowManager(wxTopLevelWindow* window);

// What the window manager offers for the window: the names of the atoms in
// its _NET_WM_ALLOWED_ACTIONS ("_NET_WM_ACTION_MAXIMIZE_HORZ", ...); empty
// while it is not managed.
std::vector<std::string> AllowedActions(const wxTopLevelWindow* window);

// The functions the window asks the window manager to offer (the functions
// field of its _MOTIF_WM_HINTS: 2 resize, 4 move, 8 minimize, 16 maximize,
// 32 close); -1 when it asks for none in particular. Some window managers
// offer minimize whatever this says.
long AskedFunctions(const wxTopLevelWindow* window);

// The height of the window manager's title bar over the window (with its top
// border): how far the window lies below the top of its frame.
int TitleBarHeight(const wxTopLevelWindow* window);

// The GTK lists (tree views) shown in a window the toolkit shows natively (a
// file dialog): every column that shows lies wholly in the list's visible
// part; the titles of those that do not are added to `cut`.
bool ListColumnsShowWhole(const wxWindow* window, std::string& cut);

// A tooltip is on the screen: a mapped window of the type tooltip
// (_NET_WM_WINDOW_TYPE_TOOLTIP) among the root's children.
bool TooltipOnScreen();

// The middle of the toolbar's n-th tool on the screen; (0, 0) when the
// toolkit has no such tool.
wxPoint ToolCentreOnScreen(wxToolBar* bar, int n);

// The X server's resolution, from the screen's size in millimetres: what a
// window manager draws its fonts at (the toolkit measures at 96).
double ServerDotsPerInch();

// The whole screen of the run (1280x1024).
wxRect ScreenOnDisplay();

// "x,y wxh", for a test's messages.
std::string Text(const wxRect& r);

} // namespace VP_UI::testing
