// Where TalvekUI's top-level windows open: never larger than the work area
// of their screen (the screen less the desktop's panels), never partly off
// it, the window manager's frame (title bar and borders) counted; never
// exactly over another window of their kind. Every window the application
// opens is placed here. GUI thread only.
#pragma once

#include <wx/gdicmn.h>

#include <optional>

class wxDialog;
class wxWindow;
class wxTopLevelWindow;

namespace VP_UI {

// The work area of the display showing most of `rect`, or of the first
// display when none shows any of it.
wxRect WorkAreaFor(const wxRect& rect);
// `frame` inside `area`: shrunk where it is larger, moved no further than
// needed.
wxRect FitInArea(const wxRect& frame, const wxRect& area);
// What X keeps of a coordinate or a size.
inline constexpr int kLargestCoordinate = 32767;

// Whether a saved frame can be a window's: sizes above 0, sizes and
// coordinates within what X keeps (32767), and some of it on a display (a
// place saved on a display since detached is on none).
bool PlausibleFrame(const wxRect& frame);

// Where a window's frame goes: its top left corner at `at`, or centred on
// `over` (its frame), or on the work area when neither is given.
struct WindowPlace {
    std::optional<wxPoint> at;
    const wxWindow* over = nullptr;
};

// Places a top-level window before it is shown: its frame at `place`,
// cascaded by a title bar's height while another shown window of its kind
// has its frame there, then fitted in the work area. The toolkit knows the
// window manager's frame of a kind of window only once one was shown: the
// first of its kind is placed again, once, as soon as it is on the screen
// and its frame is known (a frame that can be resized keeps the size given
// here, as the window manager may show it at another size first).
void PlaceTopLevelWindow(wxTopLevelWindow* window, const WindowPlace& place);

// Places a dialog the toolkit shows natively (a file dialog), before it is
// shown modally: at the size it would take, no larger than the work area,
// centred on `over` (its top-level window), wholly on the work area.
void PlaceNativeDialog(wxDialog& dialog, const wxWindow* over);

// From now on every modal dialog is placed by this rule as it is shown,
// centred on its parent, unless its window placed itself (a dialog with a
// position file): message boxes and file dialogs among them. Once per
// process, before the first window.
void PlaceDialogsAsTheyAreShown();

// The window's size without the window manager's frame, whether or not the
// toolkit knows that frame yet (its size includes the frame once it does).
wxSize SizeWithoutFrame(const wxTopLevelWindow* window);

// A size no larger than the work area the window is on: for the least size a
// window asks of the window manager.
wxSize FitInWorkArea(const wxWindow* window, const wxSize& size);

} // namespace VP_UI
