// GTK's own calls, for the few things the toolkit does not do for a window
// it shows natively (a file dialog): GTK's headers are not among the
// build's, so its documented functions are looked up in the loaded toolkit.
// GUI thread only.
#pragma once

#include <functional>

namespace VP_UI::native {

// GLib's list and GDK's rectangle, as they are laid out.
struct GList {
    void* data;
    GList* next;
    GList* prev;
};
struct GdkRectangle {
    int x, y, width, height;
};

// The functions, found once; `ok` false when one is missing.
struct GtkCalls {
    bool ok = false;
    int (*type_check_instance_is_a)(void* instance, unsigned long type) = nullptr;
    unsigned long (*container_get_type)() = nullptr;
    unsigned long (*tree_view_get_type)() = nullptr;
    GList* (*container_get_children)(void* container) = nullptr;
    void (*list_free)(GList* list) = nullptr;
    int (*widget_get_mapped)(void* widget) = nullptr;
    void* (*widget_get_window)(void* widget) = nullptr;
    void (*window_get_frame_extents)(void* gdk_window, GdkRectangle* frame) = nullptr;
    void (*window_get_size)(void* window, int* width, int* height) = nullptr;
    void (*window_resize)(void* window, int width, int height) = nullptr;
    void (*window_move)(void* window, int x, int y) = nullptr;
    void (*window_set_position)(void* window, int position) = nullptr;
    unsigned long (*signal_connect_data)(void* instance, const char* signal, void (*handler)(), void* data,
                                         void (*destroy)(void* data, void* closure), int flags) = nullptr;
    unsigned (*idle_add)(int (*function)(void* data), void* data) = nullptr;
    void* (*object_ref)(void* object) = nullptr;
    void (*object_unref)(void* object) = nullptr;
    GList* (*tree_view_get_columns)(void* tree) = nullptr;
    void (*tree_view_get_visible_rect)(void* tree, GdkRectangle* rect) = nullptr;
    int (*tree_view_column_get_visible)(void* column) = nullptr;
    int (*tree_view_column_get_x_offset)(void* column) = nullptr;
    int (*tree_view_column_get_width)(void* column) = nullptr;
    const char* (*tree_view_column_get_title)(void* column) = nullptr;
};
const GtkCalls& Gtk();

// `widget` and every widget below it, depth first.
void ForEachWidget(void* widget, const std::function<void(void*)>& visit);
// The GTK lists (tree views) among them.
void ForEachTreeView(void* widget, const std::function<void(void*)>& visit);

} // namespace VP_UI::native
