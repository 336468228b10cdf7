// Splitting full paths at mount points by whole components.
#include "pool_path_parts.h"

namespace talvek::vplib::client {

bool part_below(const wxString& path, const wxString& mount, wxString& rest)
{
    wxString m = mount;
    while (!m.empty() && m.Last() == '/')
        m.RemoveLast();
    if (mount.empty())
        return false;
    // "/" itself: every absolute path lies below it.
    if (path.length() < m.length() || path.compare(0, m.length(), m) != 0)
        return false;
    if (path.length() > m.length() && path[m.length()] != '/')
        return false; // "/Volumes/Media2" is not below "/Volumes/Media"
    rest = path.Mid(m.length());
    return true;
}

wxString parent_of(const wxString& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == wxString::npos)
        return wxString();
    return slash == 0 ? wxString("/") : path.Left(slash);
}

} // namespace talvek::vplib::client
