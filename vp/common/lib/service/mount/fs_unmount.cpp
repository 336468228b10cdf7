// Unmounting a pool's mount point.
#include <sys/mount.h>

#include <cerrno>

#include "qx/qx_log.h"
#include "vplib/vp_pool_descriptor.h"

qx_result qx_fs_unmount(const qx_char* mount_point, std::uint32_t flags)
{
    if (mount_point == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int linux_flags = UMOUNT_NOFOLLOW;
    if ((flags & VP_UNMOUNT_FORCE) != 0)
        linux_flags |= MNT_FORCE | MNT_DETACH;
    if (::umount2(mount_point, linux_flags) == 0)
        return qx_success();
    const int error = errno;
    qx_result r = error == EBUSY ? qx_error(QX_CODE_BUSY) : qx_errno_failure(error);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Failed to unmount filesystem. Result is %_r (%_z)", &r, &r);
    return r;
}
