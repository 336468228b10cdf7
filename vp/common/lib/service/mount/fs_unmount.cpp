// Unmounting a pool's mount point.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/mount_holders.h"
#include "qx/qx_log.h"
#include "vplib/vp_pool_descriptor.h"

namespace {

// A path lookup that crosses the mount point (a file manager listing the
// folder that holds it, a stat of the pool's root) holds the mount for an
// instant, and umount2 answers EBUSY as for an open file. While no lasting
// holder is seen (an open file, a working folder inside), a busy unmount is
// tried again for this long before it fails; one that is seen fails it at
// once, so a user asked whether to force is not kept waiting.
constexpr std::chrono::milliseconds kBusyRetryFor{1000};
constexpr std::chrono::milliseconds kBusyRetryEvery{25};

std::atomic<std::uint64_t> g_busy_waits{0};

bool held_for_good(const qx_char* mount_point)
{
    talvek::MountEntry entry;
    return talvek::mount_of_path(mount_point, &entry) && talvek::mount_has_lasting_holder(entry);
}

} // namespace

std::uint64_t qx_fs_unmount_busy_waits()
{
    return g_busy_waits.load();
}

qx_result qx_fs_unmount(const qx_char* mount_point, std::uint32_t flags)
{
    if (mount_point == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int linux_flags = UMOUNT_NOFOLLOW;
    if ((flags & VP_UNMOUNT_FORCE) != 0)
        linux_flags |= MNT_FORCE | MNT_DETACH;
    const auto give_up = std::chrono::steady_clock::now() + kBusyRetryFor;
    int error = 0;
    // A look for holders reads every process's descriptors and maps: once,
    // at the first refusal.
    bool looked = false;
    for (;;) {
        if (::umount2(mount_point, linux_flags) == 0)
            return qx_success();
        error = errno;
        if (error != EBUSY || std::chrono::steady_clock::now() >= give_up)
            break;
        if (!looked) {
            looked = true;
            if (held_for_good(mount_point))
                break;
        }
        ++g_busy_waits;
        std::this_thread::sleep_for(kBusyRetryEvery);
    }
    qx_result r = error == EBUSY ? qx_error(QX_CODE_BUSY) : qx_errno_failure(error);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Failed to unmount filesystem. Result is %_r (%_z)", &r, &r);
    return r;
}
