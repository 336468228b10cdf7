/*
 * Answers what the store needs to know about the machine: whether a path lies on a network volume,
 * and which IPv4 address to record for it. The questions go through a replaceable
 * VolumeEnvironment, held in one process-wide pointer that starts at the Linux implementation and
 * returns to it when null is set. The free function for network paths only forwards to the current
 * environment. The suggested mount path of a pool is worked out separately, under the store lock,
 * from the pool's name.
 */
#include "vplib/vp_volume_environment.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/mountinfo.h"
#include "platform/paths.h"
#include "qx/qx_log.h"
#include "qx/qx_net.h"
#include "qx/qx_string.h"
#include "vplib/vp_store_internal.h"

namespace vpstore {

namespace {

bool is_network_type(const std::string& type)
{
    return type == "cifs" || type == "smb3" || type == "nfs" || type == "nfs4";
}

class LinuxVolumeEnvironment final : public VolumeEnvironment {
  public:
    // The answer is the code of a successful result, YES or NO; a failed result means the question
    // could not be answered.
    qx_result PathIsANetworkVolume(const qx_char* path) override
    {
        if (path == nullptr)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        if (path[0] != '/') {
            const char* colon = std::strchr(path, ':');
            return qx_success(colon != nullptr && std::strncmp(colon + 1, "//", 2) == 0 ? QX_CODE_YES
                                                                                        : QX_CODE_NO);
        }
        struct statvfs st;
        if (::statvfs(path, &st) != 0) {
            // errno is saved at once because the logging call may change it before the result is
            // built.
            const int error = errno;
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "statfs() failed for mount path \"%s\" Result is %d", path,
                   error);
            return qx_errno_failure(error);
        }
        std::vector<talvek::MountEntry> mounts;
        if (!talvek::read_mountinfo(&mounts))
            return qx_error(QX_CODE_UNEXPECTED);
        const talvek::MountEntry* mount = talvek::mount_holding(mounts, path);
        if (mount == nullptr)
            return qx_success(QX_CODE_NO);
        // A read-only mount and the system's own mount points count as not network, even when
        // their file system type is a network one.
        const bool network = is_network_type(mount->fs_type) && !mount->read_only() &&
                             mount->mount_point != "/" && mount->mount_point != "/boot" &&
                             mount->mount_point != "/boot/efi";
        return qx_success(network ? QX_CODE_YES : QX_CODE_NO);
    }

    qx_result FirstIPv4(std::uint32_t* address) override
    {
        // A machine with nothing but loopback still records an address: else
        // no volume could join a pool offline, and the address is only shown.
        if (qx_failed(qx_GetFirstIPv4(address)))
            *address = 0x7F000001u;
        // Success holds for both outcomes, so with this implementation the callers' failure
        // branches are not taken.
        return qx_success();
    }
};

LinuxVolumeEnvironment g_linux;
VolumeEnvironment* g_environment = &g_linux;

} // namespace

VolumeEnvironment& CurrentVolumeEnvironment()
{
    return *g_environment;
}

void SetVolumeEnvironment(VolumeEnvironment* environment)
{
    // The pointer is borrowed: the caller keeps the object alive until another one, or null, is
    // set.
    g_environment = environment != nullptr ? environment : &g_linux;
}

} // namespace vpstore

qx_result vp_PathIsANetworkVolume(const qx_char* path)
{
    return vpstore::CurrentVolumeEnvironment().PathIsANetworkVolume(path);
}

qx_result vp_impl_GetSuggestedMountPathForPool(VP_POOL_HANDLE handle, qx_char** path)
{
    using namespace vpstore;
    // Taken before the handle is looked up and held until return, so the pool stays valid while
    // its name is read.
    StoreLock lock;
    if (path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *path = nullptr;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr) {
        qx_result r = qx_error(QX_CODE_INVALID_HANDLE);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vplib_get_pool_mount_path() failed. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    // The name becomes one folder name under the mount folder.
    if (!pool->name || pool->name->empty() || *pool->name == "." || *pool->name == ".." ||
        pool->name->find('/') != std::string::npos) {
        qx_result r = qx_error(QX_CODE_INVALID_ARGUMENT);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vplib_get_pool_mount_path() failed. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    // On success the caller owns the duplicated string; on the refusals above *path is null.
    return qx_string_duplicate(path, talvek::path_of(talvek::PathKind::Volumes, *pool->name).c_str());
}
