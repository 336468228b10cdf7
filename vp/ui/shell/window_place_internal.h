// What the placement rule's files share (window_place.cpp,
// native_dialog_place.cpp, dialog_place_hook.cpp): a window's frame as the
// toolkit knows it, centring, and the windows placed already.
#pragma once

#include <wx/gdicmn.h>

#include <typeindex>

class wxTopLevelWindow;
class wxWindow;

namespace VP_UI::place {

// The window manager's frame as the toolkit knows it: none until the window
// manager told it for a window of this kind (or when no window manager runs).
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool Known() const { return left != 0 || right != 0 || top != 0 || bottom != 0; }
    bool operator==(const FrameExtents&) const = default;
};
FrameExtents ExtentsOf(const wxTopLevelWindow* window);

// The top left corner of `size` centred on `on`.
wxPoint CentredIn(const wxSize& size, const wxRect& on);

// The windows placed by the rule, until they are destroyed, and their kind:
// the class of the window when it was first placed (its own class when it
// never was).
void NotePlaced(wxWindow* window);
bool WasPlaced(const wxWindow* window);
std::type_index KindOf(const wxWindow* window);

} // namespace VP_UI::place
