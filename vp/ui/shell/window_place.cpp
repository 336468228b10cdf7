// Where TalvekUI's top-level windows open: wholly on the work area, the
// window manager's frame counted, never exactly over another of their kind.
#include "vpui/shell/window_place.h"

#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "window_place_internal.h"

namespace VP_UI {
namespace place {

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

namespace {

// Each with its kind as it was first placed: a window placed from its base
// class's constructor (the application's explorer derives from the explorer
// frame) is of that class then, and stays of that kind once derived.
std::unordered_map<const wxWindow*, std::type_index>& Placed()
{
    static std::unordered_map<const wxWindow*, std::type_index> placed;
    return placed;
}

} // namespace

void NotePlaced(wxWindow* window)
{
    if (Placed().try_emplace(window, typeid(*window)).second)
        window->Bind(wxEVT_DESTROY, [window](wxWindowDestroyEvent& event) {
            event.Skip();
            if (event.GetEventObject() == window)
                Placed().erase(window);
        });
}

bool WasPlaced(const wxWindow* window)
{
    return Placed().count(window) != 0;
}

std::type_index KindOf(const wxWindow* window)
{
    const auto placed = Placed().find(window);
    return placed != Placed().end() ? placed->second : std::type_index(typeid(*window));
}

} // namespace place

namespace {

using place::CentredIn;
using place::ExtentsOf;
using place::FrameExtents;

bool SameKind(const wxTopLevelWindow* a, const wxTopLevelWindow* b)
{
    return place::KindOf(a) == place::KindOf(b);
}

// The frame's top left corner at `origin`, or a title bar's height further
// down and right (up and left where the work area ends) for each shown
// window of its kind whose frame is there already, or less than a title
// bar's height away from there (it would hide that one's title).
wxRect CascadedFit(const wxTopLevelWindow* window, const wxPoint& origin, const wxSize& size)
{
    const auto covered = [window](const wxPoint& at) -> const wxTopLevelWindow* {
        for (const wxWindow* other : wxTopLevelWindows) {
            const auto* top = dynamic_cast<const wxTopLevelWindow*>(other);
            if (top == nullptr || top == window || !top->IsShown() || top->IsBeingDeleted() ||
                !SameKind(top, window))
                continue;
            const int bar = std::max(ExtentsOf(top).top, 1);
            const wxPoint there = top->GetPosition();
            if (std::abs(there.x - at.x) < bar && std::abs(there.y - at.y) < bar)
                return top;
        }
        return nullptr;
    };
    const auto fit = [](const wxPoint& at, const wxSize& s) {
        return FitInArea({at, s}, WorkAreaFor({at, s}));
    };
    for (int direction : {1, -1}) {
        wxRect rect = fit(origin, size);
        for (std::size_t tries = wxTopLevelWindows.size(); tries > 0; --tries) {
            const wxTopLevelWindow* other = covered(rect.GetPosition());
            if (other == nullptr)
                return rect;
            const int bar = std::max(ExtentsOf(other).top, 1);
            rect = fit(other->GetPosition() + wxSize(direction * bar, direction * bar), size);
        }
    }
    return fit(origin, size);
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

// The window placed again whenever the toolkit learns another frame for it
// while it is shown: the frame of a kind of window is first known once the
// window manager has framed one, and what the toolkit keeps for the next
// one of the kind can be a passing frame (one without its title bar, as the
// window manager decorates it): the window then grows by the difference
// once it is shown, past the work area's edge. The toolkit maps the window
// first and learns its frame as the window manager frames it, then lays it
// out again at its size with the frame counted: the place is given after
// that event, not inside it (a request made inside is undone by the layout
// still to come). A window placed before its frame was known is placed in
// full (`at`, or centred on `over` or on the work area) the first time;
// later it moves only as far as its new frame needs. A few times at most;
// a move or a size of the user's own is never undone, as it changes no frame.
void PlaceAgainWhenFramed(wxTopLevelWindow* window, std::optional<wxPoint> at, const wxWindow* over)
{
    struct Hold {
        bool mapped = false;
        bool asked = false;  // a look is queued
        bool placed = false; // placed with its frame known
        FrameExtents seen;   // the frame it was last placed with
        int tries = 4;
    };
    auto hold = std::make_shared<Hold>();
    hold->seen = ExtentsOf(window);
    hold->placed = hold->seen.Known();
    const bool resizable = window->HasFlag(wxRESIZE_BORDER);
    const wxSize held = window->GetSize();
    const auto look = [window, hold, resizable, held, at, over] {
        hold->asked = false;
        const FrameExtents now = ExtentsOf(window);
        if (!now.Known() || now == hold->seen || hold->tries == 0)
            return;
        hold->seen = now;
        if (window->IsMaximized() || window->IsFullScreen())
            return;
        // A frame that can be resized keeps the size it was given; another
        // takes the size the toolkit gives it now that its frame is counted.
        const wxSize size = resizable ? held : window->GetSize();
        const wxPoint origin =
            hold->placed ? window->GetPosition()
            : at         ? *at
                         : CentredIn(size, over != nullptr ? over->GetScreenRect() : WorkAreaFor(wxRect()));
        hold->placed = true;
        const wxRect target = FitInArea({origin, size}, WorkAreaFor({origin, size}));
        if (window->GetRect() != target) {
            --hold->tries;
            SetFrame(window, target);
        }
    };
    const auto again = [window, hold, look] {
        if (hold->asked || !hold->mapped || hold->tries == 0)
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
    VP_UI::place::NotePlaced(window);
    const wxWindow* over =
        place.over != nullptr ? wxGetTopLevelParent(const_cast<wxWindow*>(place.over)) : nullptr;
    // A frame given its outer size before the toolkit knows the frame of
    // its kind is shown late, once the window manager told the frame, and
    // on the way its place is lost and it flashes through a placeholder
    // size; given its client size, it is shown at once, and placed again
    // below when its frame is known. (A dialog fitted to its sizer is given
    // its client size already; one that is not keeps its outer size, which
    // the toolkit would lose.)
    if (!ExtentsOf(window).Known() && dynamic_cast<wxDialog*>(window) == nullptr)
        window->SetClientSize(window->GetClientSize());
    const wxSize size = window->GetSize();
    const wxPoint origin =
        place.at ? *place.at
                 : CentredIn(size, over != nullptr ? over->GetScreenRect() : WorkAreaFor(wxRect()));
    const wxRect rect = CascadedFit(window, origin, size);
    SetFrame(window, rect);
    // Centred again with the frame counted, unless it had to give way.
    const bool centred = !place.at && rect == FitInArea({origin, size}, WorkAreaFor({origin, size}));
    PlaceAgainWhenFramed(window, centred ? std::nullopt : std::optional<wxPoint>(rect.GetPosition()), over);
}

wxSize SizeWithoutFrame(const wxTopLevelWindow* window)
{
    const FrameExtents frame = ExtentsOf(window);
    return window->GetSize() - wxSize(frame.left + frame.right, frame.top + frame.bottom);
}

wxSize FitInWorkArea(const wxWindow* window, const wxSize& size)
{
    const wxRect area = WorkAreaFor(window->GetScreenRect());
    return {std::min(size.x, area.width), std::min(size.y, area.height)};
}

} // namespace VP_UI
