// Text measuring and wrapping, and the button row's alignment.
#include <wx/dcscreen.h>
#include <wx/intl.h>
#include <wx/platinfo.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Breaks text into lines, either after a fixed count of characters or where it would pass a width
// in a window's font, measures text, and picks the alignment of a button row. The functions share
// no state.
wxString BreakLongStringIntoLines(const wxString& text, unsigned n)
{
    // A count of 0 has to leave here: it would divide by zero below and the loop would never
    // advance.
    if (n == 0 || text.length() < n)
        return text;
    wxString out;
    out.reserve(text.length() + text.length() / n);
    for (std::size_t at = 0; at < text.length(); at += n) {
        if (at != 0)
            out += '\n';
        out += text.Mid(at, n);
    }
    return out;
}

wxString WrapTextInWindow(wxWindow* window, const wxString& text, int maxWidth)
{
    wxString result;
    wxString line;
    for (wxUniChar c : text) {
        if (c == '\n') {
            // The feed is kept, so empty lines survive, and the next line is measured afresh.
            line += c;
            result += line;
            line.clear();
            continue;
        }
        // A character that alone is too wide stays on a line of its own.
        if (!line.empty() && window->GetTextExtent(line + c).x > maxWidth) {
            result += line + '\n';
            line = c;
        } else {
            line += c;
        }
    }
    return result + line;
}

int ButtonsAlign()
{
    const wxPlatformInfo& platform = wxPlatformInfo::Get();
    if (platform.GetOperatingSystemIdName().Contains(_("Windows")) && platform.GetOSMajorVersion() == 6)
        return wxALIGN_RIGHT;
    return wxALIGN_CENTER_HORIZONTAL;
}

wxSize GetTextSize(const wxString& text, wxWindow* window)
{
    if (window != nullptr)
        return window->GetTextExtent(text);
    // Without a window, the system's default GUI font is measured on the screen.
    wxScreenDC dc;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    return dc.GetTextExtent(text);
}

} // namespace VP_UI
