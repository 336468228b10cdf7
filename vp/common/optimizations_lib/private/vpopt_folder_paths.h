// Paths of the folder clean-up: joining pool paths, and a folder's native
// path on a member that is still mounted. Defined in folder_presence.cpp.
#pragma once

#include <string>

#include "vpopt/vpopt_pool_image.h"

namespace VP_OPT {

std::string JoinPath(const std::string& folder, const std::string& name);
// False for a failing service call and for a member whose root is no longer
// its mounted file system (nothing may be created in a bare mount point).
bool NativeFolderPath(PoolImage& image, const std::string& pool_path, VP_MEMBER_HANDLE member,
                      std::string& native);

} // namespace VP_OPT
