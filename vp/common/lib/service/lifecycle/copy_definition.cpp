// Copying a pool definition into the pool-definitions folder (the windowed
// application's import): the service runs as root, so the copy names only
// what that job needs and follows no link.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "qx/qx_log.h"
#include "vplib/vp_pool_operations.h"

namespace {

// Copies one definition file into the store's folder by way of a temporary file. vp_impl_CopyFile
// first checks both paths, sending rejections through refuse, then works on open descriptors so
// that what was checked is what is used. A failure once the copying has begun gives
// QX_CODE_GENERIC instead of QX_CODE_INVALID_ARGUMENT. The Fd objects close their descriptors on
// every return.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

qx_result refuse(const char* why, const qx_char* source, const qx_char* destination)
{
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Refusing to copy %s to %s: %s",
           source != nullptr ? source : "(null)", destination != nullptr ? destination : "(null)", why);
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// Compares device and inode, so two spellings of one folder match. The descriptor side stays the
// opened folder even if its path is renamed later.
bool same_file(int fd, const char* path)
{
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

qx_result vp_impl_CopyFile(const qx_char* source, const qx_char* destination, std::uint32_t overwrite)
{
    if (source == nullptr || destination == nullptr)
        return refuse("a path is missing", source, destination);
    const char* store_folder = vpd_GetVPDDirectory();
    if (store_folder == nullptr)
        return refuse("the pool definition store is not started", source, destination);
    const std::string_view dest(destination);
    const std::size_t slash = dest.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return refuse("the destination is not in the pool definitions folder", source, destination);
    const std::string folder(dest.substr(0, slash));
    const std::string name(dest.substr(slash + 1));
    // A bare ".vpd" has four characters and is refused; "a.vpd" has five and passes. The match is
    // case-sensitive.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".vpd") != 0)
        return refuse("the destination is not a \".vpd\" file", source, destination);

    Fd dir;
    // O_NOFOLLOW guards just the last component; links earlier in the path are followed, which is
    // why the opened folder is then compared with the store's.
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0 || !same_file(dir.fd, store_folder))
        return refuse("the destination is not in the pool definitions folder", source, destination);
    Fd in;
    in.fd = ::open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refuse("the source is not a regular file", source, destination);

    // A temporary beside the target, renamed over it only when whole: a failed
    // copy never leaves a shortened definition behind.
    const std::string temp = "." + name + ".copy-" + std::to_string(::getpid());
    Fd out;
    // O_EXCL refuses a leftover of the same name; out.fd is then negative, and the cleanup below
    // deletes no file this call did not create.
    out.fd = ::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out.fd >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Flushed before the rename, so the final name does not appear before the contents
            // have been synced.
            ok = n == 0 && ::fsync(out.fd) == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            // A write may take less than asked: of 65536 bytes, 40000 written leaves 25536 for the
            // next turn.
            const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    // RENAME_NOREPLACE makes the existence test and the rename one step, so a file that appears
    // meanwhile is not overwritten.
    if (ok)
        ok = ::renameat2(dir.fd, temp.c_str(), dir.fd, name.c_str(), overwrite != 0 ? 0 : RENAME_NOREPLACE) ==
             0;
    if (!ok && out.fd >= 0)
        ::unlinkat(dir.fd, temp.c_str(), 0);
    if (!ok) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to copy %s to %s", source, destination);
        return qx_error(QX_CODE_GENERIC);
    }
    return qx_success();
}
