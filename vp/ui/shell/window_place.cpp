// Where TalvekUI's top-level windows open: wholly on the work area, the
// window manager's frame counted, never exactly over another of their kind.
#include "vpui/shell/window_place.h"

#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace VP_UI {
namespace {

// What X keeps of a coordinate or a size.
constexpr int kLargestCoordinate = 32767;

// The window manager's frame as the toolkit knows it: none until the window
// manager told it for a window of this kind (or when no window manager runs).
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool Known() const { return left != 0 || right != 0 || top != 0 || bottom != 0; }
};

FrameExtents ExtentsOf(const wxTopLevelWindow* window)
{
#ifdef __WXGTK__
    const auto& decor = window->m_decorSize;
    return {decor.left, decor.right, decor.top, decor.bottom};
#else
    return {};
#endif
}

wxPoint CentredIn(const wxSize& size, const wxRect& on)
{
    return {on.x + (on.width - size.x) / 2, on.y + (on.height - size.y) / 2};
}

bool SameKind(const wxTopLevelWindow* a, const wxTopLevelWindow* b)
{
    return typeid(*a) == typeid(*b);
}

// The frame's top left corner at `origin`, or a title bar's height further
// down and right (up and left where the work area ends) for each shown
// window of its kind whose frame is there already.
wxRect CascadedFit(const wxTopLevelWindow* window, const wxPoint& origin, const wxSize& size)
{
    const auto taken = [window](const wxPoint& at) -> const wxTopLevelWindow* {
        for (const wxWindow* other : wxTopLevelWindows) {
            const auto* top = dynamic_cast<const wxTopLevelWindow*>(other);
            if (top != nullptr && top != window && top->IsShown() && !top->IsBeingDeleted() &&
                SameKind(top, window) && top->GetPosition() == at)
                return top;
        }
        return nullptr;
    };
    const auto fit = [](const wxPoint& at, const wxSize& s) { return FitInArea({at, s}, WorkAreaFor({at, s})); };
    wxRect rect = fit(origin, size);
    for (int direction : {1, -1}) {
        wxPoint at = origin;
        for (std::size_t tries = wxTopLevelWindows.size(); tries > 0; --tries) {
            const wxTopLevelWindow* other = taken(rect.GetPosition());
            if (other == nullptr)
                return rect;
            const int step = std::max(ExtentsOf(other).top, 1);
            at += wxSize(direction * step, direction * step);
            rect = fit(at, size);
        }
        rect = fit(origin, size);
    }
    return rect;
}

// Gives `rect` to the window, as a move alone when the size stays.
void SetFrame(wxTopLevelWindow* window, const wxRect& rect)
{
    // The toolkit tells the window manager a place only when it changes: a
    // window not shown yet at the place it was made with (0, 0) would be
    // placed by the window manager instead.
    if (!window->IsShown() && window->GetPosition() == rect.GetPosition())
        window->Move(rect.GetPosition() + wxPoint(1, 1));
    if (window->GetSize() != rect.GetSize())
        window->SetSize(rect);
    else if (window->GetPosition() != rect.GetPosition())
        window->Move(rect.GetPosition());
}

// The window placed again once it is on the screen and its frame is known:
// the toolkit maps it first and learns the frame as the window manager
// frames it, then lays the window out again at its size with the frame
// counted. The place is given after that event, not inside it (a request
// made inside is undone by the layout still to come), until the window is
// there, a few times at most, and then left to the user. `at` null:
// centred on `over` (a top-level window), or on the work area.
void PlaceAgainWhenFramed(wxTopLevelWindow* window, std::optional<wxPoint> at, const wxWindow* over)
{
    struct Hold {
        bool mapped = false;
        bool asked = false; // a look is queued
        bool done = false;
        int tries = 3;
    };
    auto hold = std::make_shared<Hold>();
    const bool resizable = window->HasFlag(wxRESIZE_BORDER);
    const wxSize held = window->GetSize();
    const auto look = [window, hold, resizable, held, at, over] {
        hold->asked = false;
        if (hold->done)
            return;
        if (window->IsMaximized() || window->IsFullScreen()) {
            hold->done = true;
            return;
        }
        // A frame that can be resized keeps the size it was given; another
        // takes the size the toolkit gives it now that its frame is counted.
        const wxSize size = resizable ? held : window->GetSize();
        const wxPoint origin =
            at ? *at : CentredIn(size, over != nullptr ? over->GetScreenRect() : WorkAreaFor(wxRect()));
        const wxRect target = FitInArea({origin, size}, WorkAreaFor({origin, size}));
        if (window->GetRect() == target || hold->tries == 0) {
            hold->done = true;
            return;
        }
        --hold->tries;
        SetFrame(window, target);
    };
    const auto again = [window, hold, look] {
        if (hold->done || hold->asked || !hold->mapped || !ExtentsOf(window).Known())
            return;
        hold->asked = true;
        window->CallAfter(look);
    };
    window->Bind(wxEVT_SHOW, [hold, again](wxShowEvent& event) {
        event.Skip();
        if (event.IsShown()) {
            hold->mapped = true;
            again();
        }
    });
    window->Bind(wxEVT_SIZE, [again](wxSizeEvent& event) {
        event.Skip();
        again();
    });
    window->Bind(wxEVT_MOVE, [again](wxMoveEvent& event) {
        event.Skip();
        again();
    });
}

} // namespace

wxRect WorkAreaFor(const wxRect& rect)
{
    unsigned best = 0;
    long most = 0;
    for (unsigned d = 0; d < wxDisplay::GetCount(); ++d) {
        const wxRect shared = rect.Intersect(wxDisplay(d).GetGeometry());
        const long area = static_cast<long>(shared.width) * shared.height;
        if (area > most) {
            most = area;
            best = d;
        }
    }
    return wxDisplay(best).GetClientArea();
}

wxRect FitInArea(const wxRect& frame, const wxRect& area)
{
    const wxSize size(std::min(frame.width, area.width), std::min(frame.height, area.height));
    return {std::clamp(frame.x, area.x, area.x + area.width - size.x),
            std::clamp(frame.y, area.y, area.y + area.height - size.y), size.x, size.y};
}

bool PlausibleFrame(const wxRect& frame)
{
    if (frame.width <= 0 || frame.height <= 0 || frame.width > kLargestCoordinate ||
        frame.height > kLargestCoordinate || std::abs(frame.x) > kLargestCoordinate ||
        std::abs(frame.y) > kLargestCoordinate)
        return false;
    for (unsigned d = 0; d < wxDisplay::GetCount(); ++d)
        if (frame.Intersects(wxDisplay(d).GetGeometry()))
            return true;
    return false;
}

void PlaceTopLevelWindow(wxTopLevelWindow* window, const WindowPlace& place)
{
    const wxWindow* over =
        place.over != nullptr ? wxGetTopLevelParent(const_cast<wxWindow*>(place.over)) : nullptr;
    // A window given its outer size before the toolkit knows the frame of
    // its kind is shown late, once the window manager told the frame, and
    // on the way its place is lost and it flashes through a placeholder
    // size; given its client size, it is shown at once, and placed again
    // below when its frame is known.
    if (!ExtentsOf(window).Known())
        window->SetClientSize(window->GetClientSize());
    const wxSize size = window->GetSize();
    const wxPoint origin =
        place.at ? *place.at : CentredIn(size, over != nullptr ? over->GetScreenRect() : WorkAreaFor(wxRect()));
    const wxRect rect = CascadedFit(window, origin, size);
    SetFrame(window, rect);
    // Centred again with the frame counted, unless it had to give way.
    const bool centred = !place.at && rect == FitInArea({origin, size}, WorkAreaFor({origin, size}));
    if (!ExtentsOf(window).Known())
        PlaceAgainWhenFramed(window, centred ? std::nullopt : std::optional<wxPoint>(rect.GetPosition()), over);
}

wxSize FitInWorkArea(const wxWindow* window, const wxSize& size)
{
    const wxRect area = WorkAreaFor(window->GetScreenRect());
    return {std::min(size.x, area.width), std::min(size.y, area.height)};
}

} // namespace VP_UI
