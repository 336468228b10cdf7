// A control's tooltip kept away from the toolkit after a click until the
// pointer has left the control. GTK shows the tooltip of the control under a
// resting pointer again after a click, and a window the click opened, which
// takes the input, leaves it on the screen until the pointer moves.
#pragma once

#include <wx/defs.h>
#include <wx/string.h>

#include <set>

class wxToolBar;
class wxWindow;

namespace VP_UI {

// A button (or any control that sends wxEVT_BUTTON) with a fixed tooltip.
void KeepToolTipAwayAfterClick(wxWindow& control);

// The tools of a toolbar, which reports to it.
class ToolTipsAfterClick {
  public:
    explicit ToolTipsAfterClick(wxToolBar& bar) : m_bar(bar) {}

    // A tool was clicked, before its command runs.
    void Clicked(int tool);
    // wxEVT_TOOL_ENTER's tool: the pointer is over it (-1: it left the bar).
    void Entered(int tool);
    // A tool's tooltip; true when the toolkit has it now, false when it
    // waits until the pointer left the clicked tool (the toolkit shows a
    // tooltip handed to it under the pointer at once).
    bool Set(int tool, const wxString& text);

  private:
    wxToolBar& m_bar;
    int m_clicked = wxID_NONE; // the clicked tool while the pointer has not left it
    std::set<int> m_held;
};

} // namespace VP_UI
