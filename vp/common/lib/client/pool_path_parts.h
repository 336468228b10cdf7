// How the pool item operations split a full path at a mount point. Used by
// the path mapping, the driver calls and the move (svc_pool_paths.cpp,
// svc_driver_locks.cpp, svc_move_item.cpp).
#pragma once

#include <wx/string.h>

namespace talvek::vplib::client {

// The part of `path` below `mount` ("" or starting with "/") when `path` is
// `mount` itself or lies below it, compared by whole components; a final
// "/" of `mount` does not count. An empty mount point holds nothing.
bool part_below(const wxString& path, const wxString& mount, wxString& rest);
// The folder that holds `path`: everything before its last "/".
wxString parent_of(const wxString& path);

} // namespace talvek::vplib::client
