// Tooltips kept from the toolkit after a click until the pointer left.
#include "vpui/shell/click_tooltips.h"

#include <wx/gdicmn.h>
#include <wx/toolbar.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <memory>
#include <utility>

namespace VP_UI {
namespace {

// The toolkit also reports a leave when a window the click opened takes the
// input (a modal dialog's grab), with the pointer where it was; a tooltip
// handed back then shows at once and stays over that window. Only a pointer
// that is off the control has left it.
bool PointerOver(const wxWindow& control)
{
    return control.GetScreenRect().Contains(wxGetMousePosition());
}

} // namespace

void KeepToolTipAwayAfterClick(wxWindow& control)
{
    auto kept = std::make_shared<wxString>();
    control.Bind(wxEVT_BUTTON, [&control, kept](wxCommandEvent& event) {
        if (kept->empty()) {
            *kept = control.GetToolTipText();
            control.UnsetToolTip();
        }
        event.Skip();
    });
    control.Bind(wxEVT_LEAVE_WINDOW, [&control, kept](wxMouseEvent& event) {
        if (!kept->empty() && !PointerOver(control))
            control.SetToolTip(std::exchange(*kept, wxString()));
        event.Skip();
    });
}

void ToolTipsAfterClick::Clicked(int tool)
{
    wxToolBarToolBase* clicked = m_bar.FindById(tool);
    if (clicked == nullptr)
        return;
    // The toolkit loses the tip; the tool keeps it for the pointer's leave.
    const wxString tip = clicked->GetShortHelp();
    m_bar.SetToolShortHelp(tool, wxString());
    clicked->SetShortHelp(tip);
    m_clicked = tool;
    m_held.insert(tool);
}

void ToolTipsAfterClick::Entered(int tool)
{
    // A leave (no tool) with the pointer still on the bar is the toolkit's.
    if (m_clicked == wxID_NONE || tool == m_clicked || (tool == wxID_ANY && PointerOver(m_bar)))
        return;
    m_clicked = wxID_NONE;
    for (const int held : std::exchange(m_held, {}))
        m_bar.SetToolShortHelp(held, m_bar.GetToolShortHelp(held));
}

bool ToolTipsAfterClick::Set(int tool, const wxString& text)
{
    if (m_clicked == wxID_NONE) {
        m_bar.SetToolShortHelp(tool, text);
        return true;
    }
    if (wxToolBarToolBase* held = m_bar.FindById(tool))
        held->SetShortHelp(text);
    m_held.insert(tool);
    return false;
}

} // namespace VP_UI
