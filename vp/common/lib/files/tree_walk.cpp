// Walks over whole trees that never follow a link and never enter another
// mounted file system: as root, following either would empty or count
// folders outside the tree.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/thread.h>

#include "copy_engine.h"
#include "files_internal.h"
#include "vplib/vp_file_attributes.h"

namespace VP::files_internal {

namespace {

// Asks about the open descriptor itself, hence the empty path. The mount id, unlike a device
// number, also tells a bind mount of the same file system apart. A kernel that does not know the
// field can succeed without filling it, so the returned mask is checked too; on failure `id` is
// left untouched.
bool MountIdOf(int fd, std::uint64_t& id)
{
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return false;
    id = sx.stx_mnt_id;
    return true;
}

// Names of a folder, read whole before anything in it changes.
bool ReadNames(int dir_fd, std::vector<std::string>& names)
{
    // closedir closes the descriptor it was given, and the callers still need `dir_fd` for the
    // entries, so a duplicate is listed.
    int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
    // fdopendir takes over the descriptor only when it succeeds; here it still has to be closed by
    // hand.
    if (!dir) {
        ::close(listing_fd);
        return false;
    }
    ::rewinddir(dir.get()); // a duplicate shares the offset of earlier listings
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return errno == 0;
        const char* n = entry->d_name;
        // Without this the walk would enter the folder itself and its parent. Other names that
        // start with a dot, such as "..." or ".a", are kept.
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        names.emplace_back(n);
    }
}

// Used for failed unlinks only: EACCES keeps its meaning, any other error, EPERM included, becomes
// the generic code.
qx_result DeleteFileResult(int error)
{
    return qx_error(error == EACCES ? QX_CODE_ACCESS_DENIED : QX_CODE_GENERIC);
}

// RemoveEntry and RemoveContents call each other, one level of the tree per round.
qx_result RemoveContents(int dir_fd, const std::string& path, std::uint64_t mount_id, wxThread* thread);

// `name` below `parent_fd`, inside the mount `mount_id`.
qx_result RemoveEntry(int parent_fd, const std::string& name, const std::string& path, std::uint64_t mount_id,
                      wxThread* thread)
{
    // The open itself decides whether this is a folder, so nothing can change between a check and
    // its use. ENOTDIR or ELOOP means a file or a link; other errors say nothing about the type,
    // and nothing is removed.
    FileDescriptor sub(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.IsOk()) {
        if (errno != ENOTDIR && errno != ELOOP) {
            VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(path).c_str());
            return qx_error(QX_CODE_SOURCE_NOT_REMOVED);
        }
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0) { // a file or a link: removed, never followed
            // Saved at once, as logging may change errno.
            int error = errno;
            VPF_LOG(QX_LOG_WARNING, "Unable to unlink file '%s' Result is %d",
                    DisplayTextOfBytes(path).c_str(), error);
            qx_result r = DeleteFileResult(error);
            VPF_LOG(QX_LOG_WARNING, "Unable to delete file '%s' Result is %_r (%_z)",
                    DisplayTextOfBytes(path).c_str(), &r, &r);
            return r;
        }
        return qx_success();
    }
    std::uint64_t sub_mount = 0;
    // An unreadable mount id counts as a foreign mount: the folder is left alone.
    if (!MountIdOf(sub, sub_mount) || sub_mount != mount_id) {
        VPF_LOG(QX_LOG_WARNING, "Not entering '%s': another file system is mounted there",
                DisplayTextOfBytes(path).c_str());
        return qx_errno_to_result(EBUSY);
    }
    qx_result r = RemoveContents(sub, path, mount_id, thread);
    // A stop is a success code, so qx_failed alone would miss it and the folder, still holding
    // entries, would go on to removal.
    if (qx_failed(r) || qx_is_code(r, QX_CODE_CANCELLED))
        return r;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        r = qx_errno_to_result(errno);
        VPF_LOG(QX_LOG_WARNING, "Unable to delete empty directory '%s' Result is %_r (%_z)",
                DisplayTextOfBytes(path).c_str(), &r, &r);
        return r;
    }
    return qx_success();
}

// Works through `dir_fd`; `path` serves only the log. The first failure or stop ends the walk, and
// what was removed by then stays removed. A null `thread` means that the walk cannot be stopped.
qx_result RemoveContents(int dir_fd, const std::string& path, std::uint64_t mount_id, wxThread* thread)
{
    std::vector<std::string> names;
    if (!ReadNames(dir_fd, names)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(path).c_str());
        return qx_error(QX_CODE_SOURCE_NOT_REMOVED);
    }
    for (const std::string& name : names) {
        // A stop leaves the rest in place.
        if (thread != nullptr && thread->TestDestroy())
            return qx_success(QX_CODE_CANCELLED);
        qx_result r = RemoveEntry(dir_fd, name, path + "/" + name, mount_id, thread);
        if (qx_failed(r) || qx_is_code(r, QX_CODE_CANCELLED))
            return r;
    }
    return qx_success();
}

// Sums the sizes of everything but folders; ~0 means failure, and one unreadable entry fails the
// whole sum.
qx_ui64 SizeBelow(int dir_fd, const std::string& path, std::uint64_t mount_id)
{
    std::vector<std::string> names;
    if (!ReadNames(dir_fd, names)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(path).c_str());
        return ~0ull;
    }
    qx_ui64 total = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            VPF_LOG(QX_LOG_WARNING, "Unable to get the size of file %s/%s Result is %d",
                    DisplayTextOfBytes(path).c_str(), DisplayTextOfBytes(name).c_str(), errno);
            return ~0ull;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A link adds the length of its target path, and a file with two names in the tree
            // counts twice.
            total += static_cast<qx_ui64>(st.st_size);
            continue;
        }
        FileDescriptor sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::uint64_t sub_mount = 0;
        if (!sub.IsOk() || !MountIdOf(sub, sub_mount)) {
            VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s/%s'", DisplayTextOfBytes(path).c_str(),
                    DisplayTextOfBytes(name).c_str());
            return ~0ull;
        }
        if (sub_mount != mount_id)
            continue; // another file system: not part of this tree
        qx_ui64 below = SizeBelow(sub, path + "/" + name, mount_id);
        // Has to be passed up before adding: 100 + ~0 would wrap to 99 and look like a real size.
        if (below == ~0ull)
            return ~0ull;
        total += below;
    }
    return total;
}

} // namespace

// `name` is looked up in `parent_fd` and must be a real folder; a file or a link is refused here,
// unlike deeper in the tree.
qx_result RemoveTreeAt(int parent_fd, const char* name, const std::string& path, wxThread* thread)
{
    FileDescriptor top(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::uint64_t mount_id = 0;
    if (!top.IsOk() || !MountIdOf(top, mount_id)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(path).c_str());
        return qx_error(QX_CODE_SOURCE_NOT_REMOVED);
    }
    struct statx sx;
    // The mount id comparison cannot catch this case, because the top folder's own id is what the
    // entries are compared with.
    if (::statx(top, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        // The folder is where a file system is mounted: it cannot be removed,
        // and emptying it would empty that other file system.
        VPF_LOG(QX_LOG_WARNING, "Not entering '%s': another file system is mounted there",
                DisplayTextOfBytes(path).c_str());
        return qx_errno_to_result(EBUSY);
    }
    qx_result r = RemoveContents(top, path, mount_id, thread);
    if (qx_failed(r) || qx_is_code(r, QX_CODE_CANCELLED))
        return r;
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
        r = qx_errno_to_result(errno);
        VPF_LOG(QX_LOG_WARNING, "Unable to delete empty directory '%s' Result is %_r (%_z)",
                DisplayTextOfBytes(path).c_str(), &r, &r);
        return r;
    }
    return qx_success();
}

// Takes the limit from the given folder itself, so a mount's root can be measured, though
// RemoveTreeAt refuses one. `dir_fd` stays open for the caller.
qx_ui64 TreeSizeAt(int dir_fd, const std::string& path)
{
    std::uint64_t mount_id = 0;
    if (!MountIdOf(dir_fd, mount_id)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(path).c_str());
        return ~0ull;
    }
    return SizeBelow(dir_fd, path, mount_id);
}

} // namespace VP::files_internal
