// Look-ups of the main window and walks over a window's children.
#include <wx/dialog.h>
#include <wx/window.h>

#include <vector>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

wxWindow* GetMainWindowFrame()
{
    return wxWindow::FindWindowById(kMainWindowFrameId);
}

wxWindow* GetMainWindowPanel()
{
    return wxWindow::FindWindowById(kMainWindowPanelId);
}

bool WindowHasModalChildren(const wxWindow* window)
{
    if (window == nullptr)
        return false;
    if (dynamic_cast<const wxDialog*>(window) != nullptr)
        return true;
    for (const wxWindow* child : window->GetChildren())
        if (WindowHasModalChildren(child))
            return true;
    return false;
}

bool CloseAllModalWindowChildren(wxWindow* window)
{
    if (window == nullptr)
        return true;
    // A copy: ending a dialog may change the list.
    const std::vector<wxWindow*> children(window->GetChildren().begin(), window->GetChildren().end());
    for (wxWindow* child : children)
        CloseAllModalWindowChildren(child);
    auto* dialog = dynamic_cast<wxDialog*>(window);
    // Its loop returns once control gets back to it; nothing to wait for here.
    if (dialog != nullptr && dialog->IsModal())
        dialog->EndModal(wxID_CANCEL);
    return true;
}

void ConnectChildrenToKeyDownEvent(wxWindow* window, wxObjectEventFunction handler, wxEvtHandler* sink)
{
    if (window == nullptr)
        return;
    window->Connect(wxID_ANY, wxEVT_KEY_DOWN, handler, nullptr, sink);
    for (wxWindow* child : window->GetChildren())
        ConnectChildrenToKeyDownEvent(child, handler, sink);
}

} // namespace VP_UI
