// What the file helpers share inside the library: path conversions for the
// log and the system calls.
#pragma once

#include <string>

#include <wx/string.h>

#include "qx/qx_log.h"
#include "vplib/vp_path_bytes.h"

#define VPF_LOG(level, ...) QX_LOG(QX_LOG_CAT_VPLIB, (level), __VA_ARGS__)

namespace VP::files_internal {

// A path as the bytes the system calls take (the lossless conversion).
inline std::string Bytes(const wxString& path)
{
    return BytesFromPath(path);
}

// The folder part of a path ("." for a bare name, "/" for an item of the root).
inline std::string ParentFolder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

} // namespace VP::files_internal

namespace VP {
class OSXFileAttributes;
namespace files_internal {

// EPERM, ENOTSUP and EACCES on setting an extended attribute only warn, so
// copies to members without them (vfat) or owned by others still work.
bool XattrRefusalIsWarning(int error);
// Applies a snapshot to `target` (a path, or a /proc/self/fd alias of an open
// descriptor); `path` names it in the log.
qx_result ApplySnapshot(const char* target, const char* path, const OSXFileAttributes& snapshot);

} // namespace files_internal
} // namespace VP
