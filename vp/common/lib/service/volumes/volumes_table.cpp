// One volume's entry, the table of mounted volumes and a member's cluster size.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vplib/vp_volumes.h"

namespace {

// Describes mounted volumes to callers, either one volume by its mount path or all that pass a
// filter, and reads the cluster size of a pool member. Both descriptions take the same route: a
// vp_statfs record is filled for the mount, displayed_name_of picks a name from it, and
// put_numbers writes the size and type into the output entry. Enumeration first gathers complete
// records and names and then allocates a table for exactly that many entries. No state is kept
// between calls; failures come back as qx_result values.
std::string last_component(std::string_view path)
{
    // The size check keeps the root path whole: "/mnt/data/" shrinks to "/mnt/data", while "/"
    // stays "/". It also guards back() against an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    // "/mnt/data" gives "data". A path without a slash is returned unchanged, and "/" is excluded
    // because cutting after its slash would leave an empty name.
    if (slash != std::string_view::npos && path.size() > 1)
        path.remove_prefix(slash + 1);
    return std::string(path);
}

void put_numbers(QX_VP_VOLUME_INFO* entry, const vp_statfs& record)
{
    // The numbers go in byte by byte at their field offsets, so the entry holds little-endian
    // values whatever the byte order of the machine.
    auto* bytes = reinterpret_cast<std::uint8_t*>(entry);
    // The block size is widened to 64 bits before the multiplication, so 4096 x 1048576 blocks
    // gives 4294967296 bytes instead of wrapping to 0 in 32 bits.
    qx_put_le64(bytes + offsetof(QX_VP_VOLUME_INFO, total_bytes),
                std::uint64_t{record.f_bsize} * record.f_blocks);
    qx_put_le32(bytes + offsetof(QX_VP_VOLUME_INFO, volume_type), vp_get_volume_type(record));
}

// A share has no label, and its mount point is not opened: a share whose
// server is gone would hold the caller.
qx_result displayed_name_of(const vp_statfs& record, qx_char* buffer, std::size_t size)
{
    if (vp_get_volume_type(record) == VP_MEMBER_TYPE_NETWORK)
        return qx_string_copy(buffer, size, last_component(record.mount.mount_point).c_str());
    return vp_get_volume_displayed_name(record.mount.mount_point.c_str(), buffer, size);
}

} // namespace

// The name is the file system's own label if it has one, otherwise the last component of the mount
// path. The mount point must be a directory that can be opened for reading; if it cannot, the call
// fails without falling back to the path.
qx_result vp_get_volume_displayed_name(const qx_char* mount_path, qx_char* buffer, std::size_t size)
{
    if (mount_path == nullptr || buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string name;
    const int fd = ::open(mount_path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied first because the logging call may change it before it is turned into
        // the result.
        const int error = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "getattrlist() failed to get volume name of volume with mount point '%s' Result is %d",
               mount_path, error);
        return qx_errno_failure(error);
    }
    // One byte more than the longest label, and zeroed, so the text stays terminated even when the
    // label fills all FSLABEL_MAX bytes.
    char label[FSLABEL_MAX + 1] = {};
    // A file system that does not support label queries makes the ioctl fail. That is no error
    // here: the name stays empty, as it does for a blank label, and the path supplies it below.
    if (::ioctl(fd, FS_IOC_GETFSLABEL, label) == 0)
        name.assign(label, strnlen(label, FSLABEL_MAX));
    ::close(fd);
    if (name.empty())
        name = last_component(mount_path);
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume with mount point '%s' has volume name '%s'", mount_path,
           name.c_str());
    return qx_string_copy(buffer, size, name.c_str());
}

// Accepts the mount path itself, not a path somewhere inside the volume. The output is left
// untouched until the path has been matched; after that it is zeroed and filled step by step, so a
// later failure can leave it partly filled.
qx_result qx_vp_GetVolumeInfo(void*, const qx_char* mount_path, QX_VP_VOLUME_INFO* info)
{
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for mount path string");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (info == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for volume info output");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    vp_statfs record;
    qx_result r = vp_statfs_path(mount_path, &record);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to stat volume '%_s', errno = %d", mount_path,
               qx_result_code(r));
        return r;
    }
    std::string_view path(mount_path);
    // One trailing slash is dropped so that "/mnt/a/" equals the recorded "/mnt/a"; the root path
    // "/" is kept.
    if (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    // The record names the mount that contains the path. For "/mnt/a/dir" on a volume mounted at
    // "/mnt/a" the two differ, and the call is refused.
    if (path != record.mount.mount_point) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Passed path '%_s' is not a mount path of a volume, its volume is rooted at '%s'", mount_path,
               record.mount.mount_point.c_str());
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    }
    std::memset(info, 0, sizeof *info);
    if (qx_failed(
            qx_string_copy(info->mount_path, sizeof info->mount_path, record.mount.mount_point.c_str()))) {
        // A mount path that did not fit is wiped, so the caller cannot mistake a cut-off path for
        // a real one.
        std::memset(info->mount_path, 0, sizeof info->mount_path);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "MAX_PATH characters are not enough to hold the mount path '%s'?",
               record.mount.mount_point.c_str());
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    }
    r = displayed_name_of(record, info->displayed_name, sizeof info->displayed_name);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to get the displayed name of volume '%s' Result is %_r (%_z)", info->mount_path, &r,
               &r);
        return r;
    }
    put_numbers(info, record);
    return qx_success();
}

// Builds the table from a mount list supplied by the caller. The output pointer is null after any
// failure, and after success the caller owns the table.
qx_result vp_enum_volumes_of(const std::vector<talvek::MountEntry>& mounts, QX_VP_VOLUMES_INFO_TABLE** table,
                             std::uint32_t flags)
{
    if (table == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *table = nullptr;
    // Selection first from the table alone, so no unwanted mount is touched.
    struct Selected {
        vp_statfs record;
        std::string name;
    };
    std::vector<Selected> selected;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        vp_statfs record;
        record.mount = mounts[i];
        // A root other than "/" means that the mount shows just a subdirectory of its file system,
        // as a bind mount of a directory does. The loop runs by index because the covered check
        // needs the entry's position in the list.
        if (record.mount.root != "/" || talvek::mount_is_covered(mounts, i) ||
            !vp_is_volume_ok(record, flags))
            continue;
        if (qx_failed(vp_statfs_mount(&record)) || !vp_is_volume_ok(record, flags))
            continue; // gone since the table was read, a share that hangs, or read-only after all
        // A mount can also go between its statfs and its name: it is passed
        // over like one gone before, not a failure of the whole table.
        qx_char name[sizeof(QX_VP_VOLUME_INFO::displayed_name)];
        const qx_result r = displayed_name_of(record, name, sizeof name);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Volume '%s' is left out: its displayed name cannot be read. Result is %_r (%_z)",
                   record.mount.mount_point.c_str(), &r, &r);
            continue;
        }
        // The name is kept next to its record so that the fill loop below does not have to open
        // the mount again.
        selected.push_back({std::move(record), name});
    }
    QX_VP_VOLUMES_INFO_TABLE* out = nullptr;
    qx_result r = qx_vp_AllocateVolumeTable(&out, static_cast<std::uint32_t>(selected.size()));
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to allocate memory for the volumes table Result is %_r (%_z)", &r, &r);
        return r;
    }
    // Owns the table while it is being filled, so the early returns below free it.
    qx_memory_ptr<QX_VP_VOLUMES_INFO_TABLE> owned(out);
    // The entry count is the first 32-bit field of the table, stored little-endian like the
    // numbers in the entries.
    qx_put_le32(reinterpret_cast<std::uint8_t*>(out), static_cast<std::uint32_t>(selected.size()));
    for (std::size_t i = 0; i < selected.size(); ++i) {
        QX_VP_VOLUME_INFO* entry = &out->entries[i];
        const char* mount_point = selected[i].record.mount.mount_point.c_str();
        r = qx_string_copy(entry->mount_path, sizeof entry->mount_path, mount_point);
        // Unlike an unreadable name above, a mount point that does not fit its field fails the
        // whole call, since the count is already written.
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "Unable to copy the mount point of volume '%s' Result is %_r (%_z)", mount_point, &r, &r);
            return r;
        }
        r = qx_string_copy(entry->displayed_name, sizeof entry->displayed_name, selected[i].name.c_str());
        if (qx_failed(r))
            return r;
        put_numbers(entry, selected[i].record);
    }
    *table = owned.release();
    return qx_success();
}

qx_result qx_vp_EnumVolumes(void*, QX_VP_VOLUMES_INFO_TABLE** table, std::uint32_t flags)
{
    if (table == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *table = nullptr;
    std::vector<talvek::MountEntry> mounts;
    if (!talvek::read_mountinfo(&mounts)) {
        // Saved before logging, which may overwrite errno.
        const int error = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get the number of mounted volumes, errno = %d",
               error);
        return qx_errno_failure(error);
    }
    // A running system has at least its root mount, so an empty list is reported as an error
    // rather than as an empty table.
    if (mounts.empty()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "The system currently has no mounted volumes?");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    return vp_enum_volumes_of(mounts, table, flags);
}

qx_result vp_GetMemberClusterSize(VP_MEMBER_HANDLE member, std::uint32_t* cluster_size)
{
    qx_char* raw = nullptr;
    qx_result r = vpd_GetMemberMountPath(member, &raw);
    if (qx_failed(r))
        return r;
    qx_memory_ptr<qx_char> path(raw);
    // The lookup can succeed and still yield no path; that is how an offline member shows itself.
    if (!path) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Member %p is not online: it has no cluster size",
               static_cast<void*>(member));
        return qx_error(QX_CODE_NOT_ONLINE);
    }
    struct statvfs st {};
    if (talvek::service::statvfs_of(path.get(), &st) != 0) {
        const int error = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "statfs() failed for path '%_s' Result is %d", path.get(),
               error);
        return qx_errno_failure(error);
    }
    // The output is optional. With a null pointer the call still checks that the member is online
    // and its file system answers. f_frsize is the unit in which statvfs counts blocks.
    if (cluster_size != nullptr)
        *cluster_size = static_cast<std::uint32_t>(st.f_frsize);
    return qx_success();
}
