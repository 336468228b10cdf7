// Window places read from the X server.
#include "vpui_testing/window_places.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <wx/toplevel.h>

#include <memory>

#include "harness_internal.h"
#include "vpui_testing/gui_run.h"

namespace VP_UI::testing {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// The window's X id. GTK's headers are not among the build's: its documented
// functions are looked up in the loaded toolkit.
Window x_window_of(const wxTopLevelWindow* window)
{
    using GetWindow = void* (*)(void* widget);
    using GetXid = unsigned long (*)(void* gdk_window);
    static const auto get_window = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static const auto get_xid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (window == nullptr || get_window == nullptr || get_xid == nullptr || window->GetHandle() == nullptr)
        return None;
    void* gdk_window = get_window(window->GetHandle());
    return gdk_window != nullptr ? get_xid(gdk_window) : None;
}

struct Frame {
    wxRect rect;
    bool framed = false; // reparented by a window manager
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
    if (XGetWindowAttributes(display.get(), client, &attributes) == 0 || attributes.map_state != IsViewable)
        return {};
    Window at = client;
    for (;;) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display.get(), at, &root, &parent, &children, &count) == 0)
            return {};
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
    const int b = static_cast<int>(border);
    return {wxRect(x, y, static_cast<int>(width) + 2 * b, static_cast<int>(height) + 2 * b), at != client};
}

} // namespace

bool WindowManagerRunning()
{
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
            return !frame.rect.IsEmpty() && frame.framed == WindowManagerRunning() &&
                   window->GetScreenRect() == frame.rect;
        },
        limit);
}

wxRect ScreenOnDisplay()
{
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(DisplayName().c_str()));
    if (!display)
        return {};
    const Screen* screen = DefaultScreenOfDisplay(display.get());
    return wxRect(0, 0, WidthOfScreen(screen), HeightOfScreen(screen));
}

} // namespace VP_UI::testing
