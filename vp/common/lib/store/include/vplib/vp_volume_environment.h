// How the store sees volumes and this machine: whether a path lies on a
// network volume, and this machine's IPv4 address. Tests put a double in
// place of the real environment.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"

namespace vpstore {

class VolumeEnvironment {
  public:
    virtual ~VolumeEnvironment() = default;
    // QX_CODE_YES yes, QX_CODE_NO no, or a failure.
    virtual qx_result PathIsANetworkVolume(const qx_char* path) = 0;
    // This machine's address as recorded in identity files (host order).
    virtual qx_result FirstIPv4(std::uint32_t* address) = 0;
};

// The environment in use; SetVolumeEnvironment(nullptr) restores the real one.
VolumeEnvironment& CurrentVolumeEnvironment();
void SetVolumeEnvironment(VolumeEnvironment* environment);

} // namespace vpstore

// Text not starting with "/" is a URL: yes when its first ":" is followed by
// "//". A path is a network volume when the mount holding it (from
// /proc/self/mountinfo) is cifs, smb3, nfs or nfs4, read-write, and neither
// "/" nor the boot volume; statvfs errors come back as errno results.
qx_result vp_PathIsANetworkVolume(const qx_char* path);

// "<root>/Volumes/<name>", allocated (free with qx_memory_deallocate). A pool
// without a name, or one named "/"-containing, "." or "..", is QX_CODE_INVALID_ARGUMENT.
qx_result vp_impl_GetSuggestedMountPathForPool(VP_POOL_HANDLE pool, qx_char** path);
