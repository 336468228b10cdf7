/*
 * Builds mount locations under the platform's volumes folder and accepts only paths that name a
 * direct child of it.
 */
#include "files_internal.h"
#include "platform/paths.h"
#include "vplib/vp_file_helpers.h"

namespace VP {

wxString OSXMountPointPrefix()
{
    return PathFromBytes(talvek::path_of(talvek::PathKind::Volumes)) + wxS("/");
}

wxString OSXConstructPoolMountLocationFromPoolName(const wxString& name)
{
    return OSXMountPointPrefix() + name;
}

bool OSXMountPointIsValid(const wxString& path)
{
    const wxString prefix = OSXMountPointPrefix();
    if (!path.StartsWith(prefix))
        return false;
    const wxString name = path.Mid(prefix.length());
    // With a prefix of "/x/", "/x/Pool" passes, while "/x/", "/x/a/b", "/x/Pool/" and "/x/.." do
    // not.
    return !name.empty() && name.Find('/') == wxNOT_FOUND && name != wxS(".") && name != wxS("..");
}

bool MountPointIsValid(const wxString& path)
{
    return OSXMountPointIsValid(path);
}

bool MountPointIsValid(const char* path)
{
    if (!path)
        return false;
    return OSXMountPointIsValid(PathFromBytes(path));
}

} // namespace VP
