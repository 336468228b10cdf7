// GTK's own calls, looked up in the loaded toolkit.
#include "vpui/shell/native_widgets.h"

#include <dlfcn.h>

namespace VP_UI::native {
namespace {

// Resolves GTK, GDK and GLib functions by name at run time, from whatever the process has already
// loaded, and walks widget trees with them. Load fills one table through Find, and Gtk hands that
// same table to its callers from then on. Both walkers do nothing when the table's ok is false.
// Code that makes its own calls through the table has to check ok first, because a name that was
// not found leaves a null pointer.
template <class F> bool Find(F& function, const char* name)
{
    function = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    return function != nullptr;
}

GtkCalls Load()
{
    GtkCalls c;
    // Joined with & and not &&, so a missing name does not cut the later lookups short; ok ends up
    // true only if each one succeeded.
    c.ok = Find(c.type_check_instance_is_a, "g_type_check_instance_is_a") &
           Find(c.container_get_type, "gtk_container_get_type") &
           Find(c.tree_view_get_type, "gtk_tree_view_get_type") &
           Find(c.container_get_children, "gtk_container_get_children") & Find(c.list_free, "g_list_free") &
           Find(c.widget_get_mapped, "gtk_widget_get_mapped") &
           Find(c.widget_get_window, "gtk_widget_get_window") &
           Find(c.window_get_frame_extents, "gdk_window_get_frame_extents") &
           Find(c.window_get_size, "gtk_window_get_size") & Find(c.window_resize, "gtk_window_resize") &
           Find(c.window_move, "gtk_window_move") & Find(c.window_set_position, "gtk_window_set_position") &
           Find(c.signal_connect_data, "g_signal_connect_data") & Find(c.idle_add, "g_idle_add") &
           Find(c.object_ref, "g_object_ref") & Find(c.object_unref, "g_object_unref") &
           Find(c.tree_view_get_columns, "gtk_tree_view_get_columns") &
           Find(c.tree_view_get_visible_rect, "gtk_tree_view_get_visible_rect") &
           Find(c.tree_view_column_get_visible, "gtk_tree_view_column_get_visible") &
           Find(c.tree_view_column_get_x_offset, "gtk_tree_view_column_get_x_offset") &
           Find(c.tree_view_column_get_width, "gtk_tree_view_column_get_width") &
           Find(c.tree_view_column_get_title, "gtk_tree_view_column_get_title");
    return c;
}

} // namespace

const GtkCalls& Gtk()
{
    // Looked up once, at the first call: a toolkit loaded after that would not be noticed.
    static const GtkCalls calls = Load();
    return calls;
}

void ForEachWidget(void* widget, const std::function<void(void*)>& visit)
{
    const GtkCalls& gtk = Gtk();
    if (widget == nullptr || !gtk.ok)
        return;
    visit(widget);
    if (!gtk.type_check_instance_is_a(widget, gtk.container_get_type()))
        return;
    // GTK returns a new list here, but the widgets in it still belong to the container, so only
    // the list is freed below.
    GList* children = gtk.container_get_children(widget);
    for (GList* at = children; at != nullptr; at = at->next)
        ForEachWidget(at->data, visit);
    gtk.list_free(children);
}

void ForEachTreeView(void* widget, const std::function<void(void*)>& visit)
{
    const GtkCalls& gtk = Gtk();
    ForEachWidget(widget, [&](void* each) {
        // An "is a" test, so widgets of a class derived from GtkTreeView are visited too.
        if (gtk.type_check_instance_is_a(each, gtk.tree_view_get_type()))
            visit(each);
    });
}

} // namespace VP_UI::native
