// Paths of the folder clean-up and the service calls: joining pool paths,
// a folder's native path on a member that is still mounted, and paths
// (bytes) to and from wxString. Defined in folder_presence.cpp.
#pragma once

#include <wx/string.h>

#include <string>

#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_pool_image.h"

namespace VP_OPT {

// The file helpers' lossless conversion: names that are not UTF-8 keep
// their bytes.
inline wxString WidePath(const std::string& path)
{
    return VP::PathFromBytes(path);
}
inline std::string PathBytes(const wxString& text)
{
    return VP::BytesFromPath(text);
}

std::string JoinPath(const std::string& folder, const std::string& name);
// False for a failing service call and for a member whose root is no longer
// its mounted file system (nothing may be created in a bare mount point).
bool NativeFolderPath(PoolImage& image, const std::string& pool_path, VP_MEMBER_HANDLE member,
                      std::string& native);

} // namespace VP_OPT
