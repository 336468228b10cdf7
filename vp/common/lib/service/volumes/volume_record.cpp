// The mount record of a volume and the rules that classify it.
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "qx/qx_file.h"
#include "qx/qx_log.h"
#include "vplib/vp_volumes.h"

namespace {

// The types whose statvfs runs under the time limit and which VP_SELECT_SHARES selects. "afs" is
// not among them: vp_get_volume_type calls it a network type too, but its statvfs runs unbounded
// on the caller's thread and vp_is_volume_ok refuses it.
constexpr std::string_view kShareTypes[] = {"cifs", "smb3", "nfs", "nfs4"};
constexpr std::string_view kDiskTypes[] = {"ext2", "ext3",  "ext4",  "xfs",     "btrfs", "f2fs",
                                           "vfat", "exfat", "ntfs3", "fuseblk", "tmpfs"};
constexpr std::string_view kSystemFolders[] = {"/boot", "/dev", "/proc", "/sys", "/run"};
constexpr std::string_view kPoolType = "fuse.kova";

std::atomic<std::uint32_t> g_share_limit_ms{2000};
std::atomic<talvek::service::StatvfsFunction> g_statvfs{nullptr};

template <std::size_t N> bool one_of(std::string_view type, const std::string_view (&names)[N])
{
    return std::find(std::begin(names), std::end(names), type) != std::end(names);
}

// The character after the prefix must be a slash, so "/boot" and "/boot/efi" match the folder
// "/boot" while "/bootleg" does not.
bool at_or_below(std::string_view path, std::string_view folder)
{
    return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                              path[folder.size()] == '/');
}

bool is_system_mount(std::string_view mount_point)
{
    // Must come before the loop: "/run/media/disk" also lies below "/run" and would otherwise
    // count as a system mount.
    if (at_or_below(mount_point, "/run/media"))
        return false;
    for (std::string_view folder : kSystemFolders)
        if (at_or_below(mount_point, folder))
            return true;
    // The error-code overload does not throw; on failure it yields an empty path, which equals no
    // real mount point. Only the temporary folder itself matches here, not mounts below it.
    std::error_code ignored;
    return mount_point == std::filesystem::temp_directory_path(ignored).string();
}

int call_statvfs(const char* path, struct statvfs* out)
{
    // Loaded once, so the null test and the call see the same pointer even if a setter runs in
    // between.
    talvek::service::StatvfsFunction f = g_statvfs.load();
    return f != nullptr ? f(path, out) : ::statvfs(path, out);
}

// statvfs on a thread of its own, so that a share whose server is gone
// cannot hold the caller; a call that overruns is left to finish alone.
int bounded_statvfs(const char* path, struct statvfs* out, std::uint32_t limit_ms)
{
    struct Call {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int error = 0;
        struct statvfs result {};
        std::string path;
    };
    // Owned jointly by the caller and the detached thread: after a timeout the caller returns, and
    // the late statvfs still needs the path, the mutex and a place for its result.
    auto call = std::make_shared<Call>();
    call->path = path;
    std::thread([call] {
        struct statvfs st {};
        // errno belongs to each thread, so it is taken here and carried back in the call. The
        // mutex is not yet held, since a hanging statvfs would otherwise keep wait_for from
        // returning at its limit.
        const int error = call_statvfs(call->path.c_str(), &st) == 0 ? 0 : errno;
        std::lock_guard<std::mutex> lock(call->mutex);
        call->result = st;
        call->error = error;
        call->done = true;
        call->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->done_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return call->done; }))
        return ETIMEDOUT;
    *out = call->result;
    return call->error;
}

} // namespace

namespace talvek::service {

void set_share_statvfs_limit_ms(std::uint32_t milliseconds)
{
    g_share_limit_ms = milliseconds;
}

void set_statvfs_function(StatvfsFunction function)
{
    g_statvfs = function;
}

int statvfs_of(const char* path, struct statvfs* out)
{
    return call_statvfs(path, out);
}

} // namespace talvek::service

qx_result vp_statfs_mount(vp_statfs* record)
{
    const talvek::MountEntry& m = record->mount;
    struct statvfs st {};
    const bool share = one_of(m.fs_type, kShareTypes);
    const int error = share ? bounded_statvfs(m.mount_point.c_str(), &st, g_share_limit_ms.load())
                            : (call_statvfs(m.mount_point.c_str(), &st) == 0 ? 0 : errno);
    // A statvfs that itself fails with ETIMEDOUT on a share ends here as well; on other file
    // systems that errno takes the general path below.
    if (error == ETIMEDOUT && share) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "The share at '%s' did not answer within %u ms; it is left out", m.mount_point.c_str(),
               g_share_limit_ms.load());
        return qx_error(QX_CODE_TIMEOUT);
    }
    if (error != 0)
        return qx_errno_failure(error);
    // f_blocks is counted in units of f_frsize, so the two fields multiply to the volume's size:
    // 4096 and 1000 give 4096000 bytes.
    record->f_bsize = static_cast<std::uint32_t>(st.f_frsize);
    record->f_blocks = st.f_blocks;
    record->f_flags = 0;
    if ((st.f_flag & ST_RDONLY) != 0 || m.read_only())
        record->f_flags |= VP_MNT_RDONLY;
    if (m.mount_point == "/")
        record->f_flags |= VP_MNT_ROOTFS;
    return qx_success();
}

qx_result vp_statfs_path(const qx_char* path, vp_statfs* record)
{
    if (path == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (!talvek::mount_of_path(path, &record->mount))
        return qx_errno_failure(errno);
    return vp_statfs_mount(record);
}

std::uint32_t vp_get_volume_type(const vp_statfs& record)
{
    const std::string& type = record.mount.fs_type;
    if (one_of(type, kShareTypes) || type == "afs")
        return VP_MEMBER_TYPE_NETWORK;
    if (type == "vordafs")
        return VP_MEMBER_TYPE_QUELLAN;
    if (type == kPoolType)
        return VP_MEMBER_TYPE_POOL;
    return VP_MEMBER_TYPE_LOCAL;
}

bool vp_is_quellan_volume(const vp_statfs& record)
{
    return record.mount.fs_type == "vordafs";
}

// The first matching case decides, so the order matters. With flags 11 (1, 2 and 8) a writable
// ext4 at "/" is refused because bit 4 is missing, although the local bit is set, while a non-boot
// one at "/mnt/a" reaches the last line and passes.
bool vp_is_volume_ok(const vp_statfs& record, std::uint32_t flags)
{
    const talvek::MountEntry& m = record.mount;
    if ((record.f_flags & VP_MNT_RDONLY) != 0 || m.read_only())
        return false;
    const bool share = one_of(m.fs_type, kShareTypes);
    // The boot test looks inside the volume: only disks, never a share or
    // another file system that may hang.
    if ((record.f_flags & VP_MNT_ROOTFS) != 0 || m.mount_point == "/" ||
        (one_of(m.fs_type, kDiskTypes) && qx_macos_is_boot_volume(m.mount_point.c_str()) != 0))
        return (flags & VP_SELECT_ROOT) != 0;
    if (share)
        return (flags & VP_SELECT_SHARES) != 0;
    if (m.fs_type == "afs")
        return false;
    if (m.fs_type == kPoolType)
        return (flags & VP_SELECT_POOLS) != 0;
    // Tested after shares and pools, so a share mounted below "/run" can still be selected.
    if (is_system_mount(m.mount_point))
        return false;
    return (flags & VP_SELECT_LOCAL) != 0 && one_of(m.fs_type, kDiskTypes);
}

// Narrower than VP_MEMBER_TYPE_NETWORK: a read-only share, or one mounted at "/", gives false.
bool vp_is_network_share(const vp_statfs& record)
{
    return vp_is_volume_ok(record, VP_SELECT_SHARES);
}
