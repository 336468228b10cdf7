// Joining a folder and an item name: every path the vp library builds goes
// through here, so there is exactly one "/" between the parts.
#pragma once

#include <wx/string.h>

namespace VP {

// An empty folder gives the item unchanged. Otherwise the folder gets one "/"
// unless it already ends with "/" or "\", and the item loses one leading "/"
// or "\". An empty item therefore gives the folder with a final "/".
wxString GetItemFullPath(const wxString& folder, const wxString& item);

} // namespace VP
