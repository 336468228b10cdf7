// Free functions every window of TalvekUI shares: window-position files,
// centring, the look-up of the main window, walks over a window's children,
// text measuring and wrapping, and the operating system's description.
// GUI thread only.
#pragma once

#include <wx/event.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include <string>

class wxWindow;

namespace VP_UI {

// Window ids the look-ups use.
enum : int { kMainWindowFrameId = 6000, kMainWindowPanelId = 6001 };

// The margin dialogs keep between their edges, buttons and last rows.
inline constexpr int nStandardPlatformMargin = 12;

// Window-position file: exactly 8 bytes, x then y, signed 32-bit little-endian.
inline constexpr long kWindowPositionFileSize = 8;

// Moves the window to the position saved in `path`; false (and the window
// left where it is) when the file is missing, unreadable or not 8 bytes.
bool RestoreWindowPosition(wxWindow* window, const wxString& path);
// Writes the window's position to `path` (replaced whole).
bool SaveWindowPosition(const wxWindow* window, const wxString& path);
void CenterWindowOnScreen(wxWindow* window);
// Keeps the window wholly on the screen: moved, and shrunk when it is
// larger than the screen, no more than needed (centred when `centred`).
// Under a window manager the toolkit maps the first window of a process
// only once it knows the size of the window's frame, and the place given
// before showing is lost on the way: the place is given again when the
// window manager shows the window elsewhere, until it is first activated.
void KeepWindowOnScreen(wxWindow* window, bool centred = false);
// The window at the place saved in `path`, or centred when there is none;
// wholly on the screen either way.
void PlaceWindowOnScreen(wxWindow* window, const wxString& path);

wxWindow* GetMainWindowFrame();
wxWindow* GetMainWindowPanel();

// True for a dialog, or a window with a dialog among its descendants.
bool WindowHasModalChildren(const wxWindow* window);
// Ends every modal dialog among the window's descendants and the window
// itself with wxID_CANCEL, innermost first, without waiting for their loops
// to return. Always true.
bool CloseAllModalWindowChildren(wxWindow* window);
// Sends key-down events of the window and all its descendants to `handler` of `sink`.
void ConnectChildrenToKeyDownEvent(wxWindow* window, wxObjectEventFunction handler, wxEvtHandler* sink);

// A line feed after every n characters (none at the end).
wxString BreakLongStringIntoLines(const wxString& text, unsigned n);
// Breaks the text between characters where a line grows wider than
// `maxWidth` pixels in the window's font; keeps its line feeds and every character.
wxString WrapTextInWindow(wxWindow* window, const wxString& text, int maxWidth);
int ButtonsAlign();
// The text's extent in the window's font, or without a window in the
// system's default GUI font.
wxSize GetTextSize(const wxString& text, wxWindow* window);

// "NAME a.b.c (sysname release machine)" from os-release and uname, or
// "Linux" when they cannot be read.
wxString GetOSDescription();
// The same from a given os-release file (tests).
wxString GetOSDescriptionFrom(const std::string& osReleasePath);

} // namespace VP_UI
