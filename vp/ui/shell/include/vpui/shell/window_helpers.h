// Free functions every window of TalvekUI shares: window-position files,
// centring, the look-up of the main window, walks over a window's children,
// text measuring and wrapping, and the operating system's description.
// GUI thread only.
#pragma once

#include <wx/event.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include <string>

class wxTopLevelWindow;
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
// A top-level window centred on the work area (window_place.h); another
// window centred on the screen.
void CenterWindowOnScreen(wxWindow* window);
// The window at the place saved in `path` (a place off every screen
// ignored, logged), or centred when there is none (window_place.h).
void PlaceWindowOnScreen(wxTopLevelWindow* window, const wxString& path);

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
