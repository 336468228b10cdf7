// The folders shareattachd keeps its socket, secrets and mount points in.
#pragma once

#include <string>

namespace shareattachd {

// Makes `folder` and every missing folder above it (mode 0755); 0, or the
// errno of the first that could not be made.
int make_folders(const std::string& folder);

} // namespace shareattachd
