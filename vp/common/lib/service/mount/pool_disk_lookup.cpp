// The pool of a placeholder disk, the call-backs of volume monitoring for
// pool disks mounted or unmounted by someone else, and the pool paths.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mountinfo.h"
#include "platform/paths.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "tools/pool_disk_mount.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volume_environment.h"

// Links a disk's BSD name, its pool and the paths of both. The lookup asks the disk driver for the
// GUID behind the name and walks the loaded pools for the same GUID; the yes/no query and the
// unmount call-back build on it. An unmount clears the pool's stored mount point and shows its
// members again, unless the mount table still has the disk at that point. The remaining functions
// give out mount and device paths or make a mount folder.
qx_result vp_GetPoolByBSDName(const qx_char* bsd_name, VP_POOL_HANDLE* pool)
{
    if (bsd_name == nullptr || pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QXGUID wanted{};
    // The length passed includes the terminating null.
    qx_result r =
        qx_lpc_vp_bd_get_guid(bsd_name, static_cast<std::uint32_t>(std::strlen(bsd_name) + 1), &wanted);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to get guid for device with bsd name '%s' Result is %_r (%_z)", bsd_name, &r, &r);
        return r;
    }
    vpd_AcquireVPDefLock();
    // The answer if the walk ends without a match, whether the pools ran out or vpd_GetPool
    // failed. The loop leaves by break alone, so the lock is released on every way out.
    r = qx_error(QX_CODE_UNEXPECTED);
    for (VP_POOL_HANDLE candidate = nullptr;;) {
        if (qx_failed(vpd_GetPool(&candidate)) || candidate == nullptr)
            break;
        QXGUID guid{};
        const qx_result read = vpd_GetPoolGUID(candidate, &guid);
        if (qx_failed(read)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to get guid for pool (%p) Result is %_r (%_z)",
                   static_cast<void*>(candidate), &read, &read);
            // A pool whose GUID can't be read ends the search with that error, even if a later
            // pool would have matched.
            r = read;
            break;
        }
        if (std::memcmp(guid.bytes, wanted.bytes, sizeof guid.bytes) == 0) {
            *pool = candidate;
            r = qx_success();
            break;
        }
    }
    vpd_ReleaseVPDefLock();
    return r;
}

qx_result vp_impl_GetPoolByBSDName(const qx_char* bsd_name, VP_POOL_HANDLE* pool)
{
    return vp_GetPoolByBSDName(bsd_name, pool);
}

// Both answers are success codes, so callers must compare the code and not test for failure. A
// lookup that fails for any reason answers "no".
qx_result vplib_isPool(const qx_char* bsd_name)
{
    VP_POOL_HANDLE pool = nullptr;
    return qx_succeeded(vp_GetPoolByBSDName(bsd_name, &pool)) ? qx_success(QX_CODE_YES)
                                                              : qx_success(QX_CODE_NO);
}

qx_result vplib_processExternalMount(const qx_char*)
{
    VP::SendRefreshUICommand(false);
    return qx_success();
}

namespace {

// Whether the pool's disk is still mounted at the point the store recorded
// for it: then what went was another mount of the disk (a bind of the
// pool's mount point, a copy in another namespace), not the pool's.
bool own_mount_stands(VP_POOL_HANDLE pool, const qx_char* bsd_name)
{
    // With no stored point, or a mount table that can't be read, the answer is "no", and the
    // caller then treats the pool as unmounted.
    const std::string stored = talvek::service::stored_mount_point(pool);
    if (stored.empty())
        return false;
    std::vector<talvek::MountEntry> mounts;
    if (!talvek::read_mountinfo(&mounts))
        return false;
    const std::string source = std::string("/dev/") + bsd_name;
    return std::any_of(mounts.begin(), mounts.end(), [&](const talvek::MountEntry& m) {
        // All three must match. A bind of the pool elsewhere has the same type and source but
        // another mount point, so it doesn't count as the pool's own.
        return m.fs_type == "fuse.kova" && m.source == source && m.mount_point == stored;
    });
}

} // namespace

// Fails only if the disk's pool can't be found. After that, each step is tried even if the one
// before failed, and errors are just logged, so a store that refuses the change doesn't keep the
// members hidden.
qx_result vplib_processExternalUnmount(const qx_char* bsd_name)
{
    VP_POOL_HANDLE pool = nullptr;
    qx_result r = vp_GetPoolByBSDName(bsd_name, &pool);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "vp_GetPoolByBSDName failed for '%s'. Result is %_r (%_z)",
               bsd_name, &r, &r);
        return r;
    }
    if (own_mount_stands(pool, bsd_name)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Another mount of disk %s went; its pool stays mounted.",
               bsd_name);
        return qx_success();
    }
    r = vpd_SetPoolMountPoint(pool, nullptr);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "vpd_SetPoolMountPoint() failed to set NULL for mount path. Result is %_r (%_z)", &r, &r);
    // Every member of the definition, so none stays hidden.
    r = talvek::service::show_definition_members(pool);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vplib_hide_show_volumes() failed. Result is %_r (%_z)", &r,
               &r);
    // Sent last, once the mount point and the members' visibility have been dealt with.
    VP::SendRefreshUICommand(false);
    return qx_success();
}

qx_result vplib_get_pool_mount_path(VP_POOL_HANDLE pool, qx_char** path)
{
    return vp_impl_GetSuggestedMountPathForPool(pool, path);
}

qx_result vplib_get_pool_device_path(const QXGUID* pool, qx_char* buffer, std::size_t size)
{
    if (pool == nullptr || buffer == nullptr || size == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string bsd_name;
    const qx_result r = talvek::service::pool_disk_bsd_name(*pool, &bsd_name);
    if (qx_failed(r))
        return r;
    const std::string device = "/dev/" + bsd_name;
    // The terminating null needs a byte too: "/dev/ab" has 7 characters, so a size of 7 is refused
    // and 8 is enough. The buffer is left untouched on failure.
    if (device.size() >= size)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    std::memcpy(buffer, device.c_str(), device.size() + 1);
    return qx_success();
}

qx_result vplib_create_empty_mount_dir(const qx_char* name, qx_char** path)
{
    if (name == nullptr || path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string made;
    const qx_result r =
        talvek::tools::make_pool_mount_point(talvek::path_of(talvek::PathKind::Volumes), name, &made);
    if (qx_failed(r))
        return r;
    // The caller gets its own copy of the path that was made. If this copy fails, the folder
    // stays.
    return qx_string_duplicate(path, made.c_str());
}
