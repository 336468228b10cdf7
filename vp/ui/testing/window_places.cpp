// Window places read from the X server.
#include "vpui_testing/window_places.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <wx/toolbar.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <memory>
#include <optional>

#include "harness_internal.h"
#include "vpui/shell/native_widgets.h"
#include "vpui_testing/gui_run.h"

namespace VP_UI::testing {
namespace {

// Closes the X connections that the functions here open for a single call, on every return path.
// Questions about a window start from its X id and are answered by the server, not by what the
// toolkit believes; tools and list columns are asked of GTK. The functions that act on a window
// drive the window manager through xdotool, then pump events until the outcome shows.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// The window's X id. GTK's headers are not among the build's: its documented
// functions are looked up in the loaded toolkit.
Window x_window_of(const wxTopLevelWindow* window)
{
    using GetXid = unsigned long (*)(void* gdk_window);
    // Looked up once, at the first call. It stays null when the loaded toolkit has no X11 backend,
    // and the window then has no id.
    static const auto get_xid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    const native::GtkCalls& gtk = native::Gtk();
    if (window == nullptr || !gtk.ok || get_xid == nullptr || window->GetHandle() == nullptr)
        return None;
    // GTK has no window to give before the widget is realized, so a frame that was never shown can
    // end as None.
    void* gdk_window = gtk.widget_get_window(window->GetHandle());
    return gdk_window != nullptr ? get_xid(gdk_window) : None;
}

// A default Frame is the answer for every failure: an empty rectangle, not framed, no id. Callers
// test for these values.
struct Frame {
    wxRect rect;
    bool framed = false; // reparented by a window manager
    Window id = None;
};

// The root's child holding the window: the window manager's frame, or the
// window itself on a bare server.
Frame frame_of(const wxTopLevelWindow* window)
{
    const Window client = x_window_of(window);
    if (client == None)
        return {};
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (!display)
        return {};
    XWindowAttributes attributes{};
    // The server calls a window viewable only when it and all its ancestors are mapped, so a
    // window inside an unmapped frame has no place either.
    if (XGetWindowAttributes(display.get(), client, &attributes) == 0 || attributes.map_state != IsViewable)
        return {};
    Window at = client;
    // Climbs until the parent is the root. A client inside a frame inside the root ends at the
    // frame; on a bare server the first parent is already the root, so `at` stays the client and
    // `framed` is false.
    for (;;) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display.get(), at, &root, &parent, &children, &count) == 0)
            return {};
        // Only the parent is wanted, but Xlib allocates the list of children on each round.
        if (children != nullptr)
            XFree(children);
        if (parent == root || parent == None)
            break;
        at = parent;
    }
    Window root = None;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(display.get(), at, &root, &x, &y, &width, &height, &border, &depth) == 0)
        return {};
    // X gives the position of the border's outer corner but a size without the border, so it is
    // added on both sides: 400 wide with a border of 1 gives 402.
    const int b = static_cast<int>(border);
    return {wxRect(x, y, static_cast<int>(width) + 2 * b, static_cast<int>(height) + 2 * b), at != client,
            at};
}

// The window's own size on the X server (the client window, without the
// window manager's frame).
wxSize client_size_of(const wxTopLevelWindow* window)
{
    const Window client = x_window_of(window);
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (client == None || !display)
        return {};
    Window root = None;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(display.get(), client, &root, &x, &y, &width, &height, &border, &depth) == 0)
        return {};
    return {static_cast<int>(width), static_cast<int>(height)};
}

} // namespace

bool ResizeThroughWindowManager(const wxTopLevelWindow* window, const wxSize& frame, WindowManagerResize how)
{
    // Also ensures that the window is viewable, so the X id used below exists.
    const wxRect before = FrameOnScreen(window);
    if (before.IsEmpty())
        return false;
    if (how == WindowManagerResize::RequestedSize) {
        // The request names the window's own size: the frame keeps its extents.
        const wxSize extents = before.GetSize() - client_size_of(window);
        // A frame of 402x330 around a client of 400x300 has extents of 2x30; a wanted frame of
        // 500x400 then asks for a client of 498x370.
        const wxSize client = frame - extents;
        const int status = harness::run_tool({"xdotool", "windowsize", std::to_string(x_window_of(window)),
                                              std::to_string(client.x), std::to_string(client.y)});
        if (status != 0)
            return false;
    } else {
        // The drag starts in the lower right quarter, so moving the pointer by the missing size
        // pulls that corner. A frame at 200,150 of 400x300 is taken at 500,375.
        const wxPoint from(before.x + before.width * 3 / 4, before.y + before.height * 3 / 4);
        const wxSize by = frame - before.GetSize();
        const auto move = [](const wxPoint& at) {
            return harness::run_tool({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y)}) ==
                   0;
        };
        // In steps, as a hand drags: the window manager follows the motions.
        bool done = move(from) && harness::run_tool({"xdotool", "keydown", "alt"}) == 0 &&
                    harness::run_tool({"xdotool", "mousedown", "3"}) == 0;
        // Multiplying before dividing makes the last step land on the full distance: 50 pixels go
        // as 12, 25, 37, 50.
        for (int step = 1; done && step <= 4; ++step)
            done = move(from + wxSize(by.x * step / 4, by.y * step / 4));
        // Released even when a step failed, and before `done` is looked at: a button or key left
        // down would disturb all later input.
        harness::run_tool({"xdotool", "mouseup", "3"});
        harness::run_tool({"xdotool", "keyup", "alt"});
        if (!done)
            return false;
    }
    // xdotool's success says only that the input or request was sent. The window manager acts
    // later and may settle on another size, so the frame on the server decides.
    return PumpUntil([&] { return FrameOnScreen(window).GetSize() == frame; });
}

std::optional<wxPoint> VisibleTitlePoint(const wxTopLevelWindow* window)
{
    const Frame frame = frame_of(window);
    const int bar = TitleBarHeight(window);
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (frame.id == None || bar <= 0 || !display)
        return std::nullopt;
    const Window root = DefaultRootWindow(display.get());
    // Past the icon on the left and short of the buttons on the right.
    const int y = frame.rect.y + bar / 2;
    // Tries a point every 20 pixels. A frame at x 200, 400 wide, has its right edge at 599, so x
    // runs from 230 to 510. A frame of 111 pixels or less gets no point.
    for (int x = frame.rect.x + 30; x < frame.rect.GetRight() - 80; x += 20) {
        int unused_x = 0, unused_y = 0;
        Window top = None;
        // Translating from root to root changes no coordinates; it makes the server name the
        // root's child at that point. Any other id than the frame's means another window covers
        // the spot.
        if (XTranslateCoordinates(display.get(), root, root, x, y, &unused_x, &unused_y, &top) != 0 &&
            top == frame.id)
            return wxPoint(x, y);
    }
    return std::nullopt;
}

bool CloseThroughWindowManager(wxTopLevelWindow* window)
{
    // The window manager closes the active window: a click on the title bar
    // makes it so, where it is not already.
    if (!window->IsActive()) {
        const std::optional<wxPoint> title = VisibleTitlePoint(window);
        if (!title ||
            harness::run_tool({"xdotool", "mousemove", std::to_string(title->x), std::to_string(title->y)}) !=
                0 ||
            harness::run_tool({"xdotool", "click", "1"}) != 0 ||
            !PumpUntil([&] { return window->IsActive(); }))
            return false;
    }
    // The window may be deleted while events are pumped, so the pointer is only compared with the
    // list's entries and not followed. After true the caller must not use it.
    return harness::run_tool({"xdotool", "key", "alt+F4"}) == 0 &&
           PumpUntil([&] { return wxTopLevelWindows.Find(window) == nullptr; });
}

bool WindowManagerRunning()
{
    // Answers from the run's own state and does not ask the server.
    return harness::run_state().window_manager;
}

wxRect FrameOnScreen(const wxTopLevelWindow* window)
{
    return frame_of(window).rect;
}

bool PumpUntilPlaced(const wxTopLevelWindow* window, std::chrono::milliseconds limit)
{
    return PumpUntil(
        [&] {
            if (!window->IsShownOnScreen())
                return false;
            const Frame frame = frame_of(window);
            // The server and the toolkit must agree. Before the window manager has taken the
            // window over, the server may show it unframed, so `framed` must match whether this
            // run has a window manager. Comparing the rectangles then waits for the toolkit to
            // learn the final place.
            return !frame.rect.IsEmpty() && frame.framed == WindowManagerRunning() &&
                   window->GetScreenRect() == frame.rect;
        },
        limit);
}

std::vector<std::string> AllowedActions(const wxTopLevelWindow* window)
{
    const Window client = x_window_of(window);
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (client == None || !display)
        return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display.get(), "_NET_WM_ALLOWED_ACTIONS", False);
    // The length of 64 counts 32-bit units, so up to 64 atoms are read.
    if (XGetWindowProperty(display.get(), client, property, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &left, &data) != Success)
        return {};
    std::vector<std::string> names;
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux. Atom is an unsigned
    // long, so the cast steps correctly; a 32-bit type would read halves. A missing property has
    // type None and gives an empty list.
    if (type == XA_ATOM && format == 32)
        for (unsigned long k = 0; k < count; ++k)
            if (char* name = XGetAtomName(display.get(), reinterpret_cast<const Atom*>(data)[k])) {
                names.emplace_back(name);
                XFree(name);
            }
    if (data != nullptr)
        XFree(data);
    return names;
}

long AskedFunctions(const wxTopLevelWindow* window)
{
    const Window client = x_window_of(window);
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (client == None || !display)
        return -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display.get(), "_MOTIF_WM_HINTS", False);
    // Stays -1 unless the window really states its functions, which keeps "not asked" apart from a
    // stated 0.
    long functions = -1;
    if (XGetWindowProperty(display.get(), client, property, 0, 5, False, AnyPropertyType, &type, &format,
                           &count, &left, &data) == Success &&
        format == 32 && count >= 2) {
        const long* hints = reinterpret_cast<const long*>(data); // flags, functions, decorations, ...
        // Bit 1 of the flags says that the functions field is valid. Flags of 3 return the second
        // item; flags of 2 speak only of decorations and leave -1.
        if ((hints[0] & 1) != 0)
            functions = hints[1];
    }
    if (data != nullptr)
        XFree(data);
    return functions;
}

int TitleBarHeight(const wxTopLevelWindow* window)
{
    const Window client = x_window_of(window);
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    const wxRect frame = FrameOnScreen(window);
    if (client == None || !display || frame.IsEmpty())
        return 0;
    int x = 0, y = 0;
    Window child = None;
    // Asks where the client's own corner lies on the root, since the window's stored position is
    // relative to its frame.
    if (!XTranslateCoordinates(display.get(), client, DefaultRootWindow(display.get()), 0, 0, &x, &y, &child))
        return 0;
    // A client at y 172 in a frame at y 150 gives 22, which includes the frame's top border.
    return y - frame.y;
}

bool ListColumnsShowWhole(const wxWindow* window, std::string& cut)
{
    const native::GtkCalls& gtk = native::Gtk();
    if (window == nullptr || window->GetHandle() == nullptr || !gtk.ok) {
        cut = "GTK's functions not found";
        return false;
    }
    bool whole = true;
    native::ForEachTreeView(window->GetHandle(), [&](void* tree) {
        // Lists that are not on view are passed over, so a window without a mapped list counts as
        // whole.
        if (!gtk.widget_get_mapped(tree))
            return;
        native::GdkRectangle seen{};
        gtk.tree_view_get_visible_rect(tree, &seen);
        native::GList* columns = gtk.tree_view_get_columns(tree);
        // Column offsets and the visible rectangle share the list's scrolled coordinates. A column
        // at 150, 100 wide, ends at 250: it is cut in a view of 240 at x 0, and whole once
        // scrolled to x 10.
        for (native::GList* at = columns; at != nullptr; at = at->next)
            if (gtk.tree_view_column_get_visible(at->data) &&
                gtk.tree_view_column_get_x_offset(at->data) + gtk.tree_view_column_get_width(at->data) >
                    seen.x + seen.width) {
                whole = false;
                const char* title = gtk.tree_view_column_get_title(at->data);
                // Titles are added to what `cut` already holds, a space after each, so the caller
                // should pass it in empty.
                cut += std::string(title != nullptr ? title : "?") + " ";
            }
        // The list's links belong to the caller, the columns in it still to the tree view.
        gtk.list_free(columns);
    });
    return whole;
}

bool TooltipOnScreen()
{
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (!display)
        return false;
    const Atom type_property = XInternAtom(display.get(), "_NET_WM_WINDOW_TYPE", False);
    const Atom tooltip = XInternAtom(display.get(), "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // Looking at the root's direct children is enough: the window manager does not reparent
    // tooltips.
    if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count) == 0)
        return false;
    bool shown = false;
    for (unsigned int k = 0; k < count && !shown; ++k) {
        XWindowAttributes attributes{};
        // A tooltip's window can exist while hidden, so its type counts only when it is viewable.
        if (XGetWindowAttributes(display.get(), children[k], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        // The type property is a list, in order of preference, so the tooltip atom may stand at
        // any place in it.
        if (XGetWindowProperty(display.get(), children[k], type_property, 0, 8, False, XA_ATOM, &type,
                               &format, &items, &left, &data) == Success &&
            type == XA_ATOM && format == 32)
            for (unsigned long i = 0; i < items; ++i)
                shown = shown || reinterpret_cast<const Atom*>(data)[i] == tooltip;
        if (data != nullptr)
            XFree(data);
    }
    if (children != nullptr)
        XFree(children);
    return shown;
}

wxPoint ToolCentreOnScreen(wxToolBar* bar, int n)
{
    // Laid out like GTK's own allocation, four ints in this order, because GTK writes straight
    // into it.
    struct Allocation {
        int x, y, width, height;
    };
    using NthItem = void* (*)(void* toolbar, int n);
    using GetAllocation = void (*)(void* widget, Allocation* allocation);
    using BinChild = void* (*)(void* bin);
    static const auto nth_item = reinterpret_cast<NthItem>(dlsym(RTLD_DEFAULT, "gtk_toolbar_get_nth_item"));
    static const auto get_allocation =
        reinterpret_cast<GetAllocation>(dlsym(RTLD_DEFAULT, "gtk_widget_get_allocation"));
    static const auto bin_child = reinterpret_cast<BinChild>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
    if (bar == nullptr || nth_item == nullptr || get_allocation == nullptr || bin_child == nullptr)
        return {};
    // The toolkit wraps the toolbar in a box of its own.
    void* toolbar = bin_child(bar->GetHandle());
    // GTK returns null when the toolbar has no item number n; the result is then the default
    // point.
    void* item = toolbar != nullptr ? nth_item(toolbar, n) : nullptr;
    if (item == nullptr)
        return {};
    // Both allocations are taken in the same coordinates, so the box's own offset is subtracted.
    // An item at x 40, 30 wide, in a box at x 5 has its centre 40 - 5 + 15 = 50 from the bar's
    // left edge.
    Allocation outer{}, a{};
    get_allocation(bar->GetHandle(), &outer);
    get_allocation(item, &a);
    return bar->GetScreenPosition() + wxPoint(a.x - outer.x + a.width / 2, a.y - outer.y + a.height / 2);
}

double ServerDotsPerInch()
{
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (!display)
        return 0;
    const Screen* screen = DefaultScreenOfDisplay(display.get());
    // There are 25.4 mm to the inch: 1024 pixels over 271 mm give about 96. A server that reports
    // no height in millimetres gives 0 instead of a division by zero.
    return HeightMMOfScreen(screen) > 0 ? HeightOfScreen(screen) * 25.4 / HeightMMOfScreen(screen) : 0;
}

wxRect ScreenOnDisplay()
{
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (!display)
        return {};
    const Screen* screen = DefaultScreenOfDisplay(display.get());
    // Empty only when the display did not answer.
    return wxRect(0, 0, WidthOfScreen(screen), HeightOfScreen(screen));
}

std::string Text(const wxRect& r)
{
    // A rectangle at 200,150 of 400x300 reads "200,150 400x300".
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

} // namespace VP_UI::testing
