// Native dialogs (a file dialog) placed by the rule: the toolkit neither
// moves nor sizes them, GTK's own calls do.
#include <wx/dialog.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <memory>

#include "vpui/shell/native_widgets.h"
#include "vpui/shell/window_place.h"
#include "window_place_internal.h"

namespace VP_UI {
namespace {

using place::CentredIn;

// A native dialog's size changed by a pixel (back and forth), once the loop
// is idle; `widget` is held until then.
int ChangeSizeByAPixel(void* widget)
{
    const native::GtkCalls& gtk = native::Gtk();
    if (gtk.widget_get_mapped(widget)) {
        int width = 0, height = 0;
        gtk.window_get_size(widget, &width, &height);
        gtk.window_resize(widget, width % 2 == 0 ? width - 1 : width + 1, height);
    }
    gtk.object_unref(widget);
    return 0; // the idle call is done
}

void ListGotItsRows(void* /*tree*/, void* /*property*/, void* dialog)
{
    const native::GtkCalls& gtk = native::Gtk();
    gtk.idle_add(&ChangeSizeByAPixel, gtk.object_ref(dialog));
}

// Where a native dialog goes: centred on `on` (its parent's frame).
struct NativePlace {
    wxRect on;
};
struct NativePlaceNow {
    void* widget; // held until placed
    wxRect on;
};

// Centred on its parent's frame, no larger than the work area and wholly on
// it, its frame (read from the window manager's) counted.
int PlaceNativeDialogNow(void* data)
{
    const std::unique_ptr<NativePlaceNow> now(static_cast<NativePlaceNow*>(data));
    const native::GtkCalls& gtk = native::Gtk();
    void* window = gtk.widget_get_window(now->widget);
    // Ended before the loop was idle: nothing to place.
    if (window == nullptr || !gtk.widget_get_mapped(now->widget)) {
        gtk.object_unref(now->widget);
        return 0;
    }
    native::GdkRectangle frame{};
    gtk.window_get_frame_extents(window, &frame);
    wxSize client;
    gtk.window_get_size(now->widget, &client.x, &client.y);
    const wxSize around(std::max(0, frame.width - client.x), std::max(0, frame.height - client.y));
    const wxRect area = WorkAreaFor(now->on);
    const wxSize fitting(std::max(1, std::min(client.x, area.width - around.x)),
                         std::max(1, std::min(client.y, area.height - around.y)));
    const wxRect placed = FitInArea({CentredIn(fitting + around, now->on), fitting + around}, area);
    if (fitting != client)
        gtk.window_resize(now->widget, fitting.x, fitting.y);
    if (placed.GetPosition() != wxPoint(frame.x, frame.y))
        gtk.window_move(now->widget, placed.x, placed.y);
    gtk.object_unref(now->widget);
    return 0; // the idle call is done
}

int NativeDialogMapped(void* widget, void* /*event*/, void* data)
{
    const native::GtkCalls& gtk = native::Gtk();
    gtk.idle_add(&PlaceNativeDialogNow,
                 new NativePlaceNow{gtk.object_ref(widget), static_cast<NativePlace*>(data)->on});
    return 0; // the event goes on
}

void ForgetNativePlace(void* data, void* /*closure*/)
{
    delete static_cast<NativePlace*>(data);
}

} // namespace

void PlaceNativeDialog(wxDialog& dialog, const wxWindow* over)
{
    // The toolkit neither moves nor sizes a native dialog: GTK's own calls do.
    place::NotePlaced(&dialog);
    const native::GtkCalls& gtk = native::Gtk();
    void* widget = dialog.GetHandle();
    if (widget == nullptr || !gtk.ok)
        return;
    const wxWindow* parent = over != nullptr ? wxGetTopLevelParent(const_cast<wxWindow*>(over)) : nullptr;
    // Near its place from the start: GTK centres it on its parent as it shows it.
    constexpr int kCentredOnParent = 4; // GTK_WIN_POS_CENTER_ON_PARENT
    gtk.window_set_position(widget, kCentredOnParent);
    // Then exactly, once the window manager has framed it.
    auto* place = new NativePlace{parent != nullptr ? parent->GetScreenRect() : WorkAreaFor(wxRect())};
    gtk.signal_connect_data(widget, "map-event", reinterpret_cast<void (*)()>(&NativeDialogMapped), place,
                            &ForgetNativePlace, 0);
    // GTK's chooser lays the columns of its list out wider than the list
    // once the folder is read, the last one cut, and right again when its
    // size changes: each time its list gets its rows, its size changes by a
    // pixel.
    native::ForEachTreeView(widget, [&](void* tree) {
        gtk.signal_connect_data(tree, "notify::model", reinterpret_cast<void (*)()>(&ListGotItsRows), widget,
                                nullptr, 0);
    });
}

} // namespace VP_UI
