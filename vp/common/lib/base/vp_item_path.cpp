/*
 * Joins two path parts by copying the folder and appending to it; the early return for an empty
 * folder also keeps Last() off an empty string.
 */
#include "vplib/vp_item_path.h"

namespace VP {

namespace {
bool is_separator(wxUniChar c)
{
    return c == '/' || c == '\\';
}
} // namespace

wxString GetItemFullPath(const wxString& folder, const wxString& item)
{
    if (folder.empty())
        return item;
    wxString path = folder;
    if (!is_separator(path.Last()))
        path += '/';
    if (!item.empty() && is_separator(item[0]))
        path.append(item, 1, wxString::npos);
    else
        path += item;
    return path;
}

} // namespace VP
