#include "copy_engine.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "files_internal.h"
#include "vplib/vp_file_attributes.h"

namespace VP::files_internal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr size_t kChunk = 8u << 20; // per copy_file_range call; bounds the time between progress checks

struct Progress {
    qx_ui64 total = 0;
    qx_ui64 done = 0;
    CopyProgressCallback callback = nullptr;
    void* data = nullptr;
    Clock::time_point last{};
    bool cancelled = false;

    // False when the caller asked to stop.
    bool Report(bool force)
    {
        if (!callback || cancelled)
            return !cancelled;
        Clock::time_point now = Clock::now();
        if (!force && now - last < kProgressInterval)
            return true;
        last = now;
        if (!callback(total, done, data)) {
            VPF_LOG(QX_LOG_ERROR, "Copy cancelled by user");
            cancelled = true;
        }
        return !cancelled;
    }
};

std::string ProcAlias(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

SourceState StateOf(const struct stat& st)
{
    SourceState s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

// Copies the bytes of `in` to `out`; `copied` counts them.
qx_result CopyData(int in, int out, Progress& progress, qx_ui64& copied)
{
    bool plain = false;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (!progress.Report(false))
            return qx_error(QX_CODE_CANCELLED);
        ssize_t n;
        if (!plain) {
            n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                 errno == EBADF) &&
                copied == 0) {
                plain = true; // this pair of file systems takes no in-kernel copy
                continue;
            }
        } else {
            if (!buffer)
                buffer = std::make_unique<char[]>(1u << 20);
            n = ::read(in, buffer.get(), 1u << 20);
            if (n > 0) {
                for (ssize_t at = 0; at < n;) {
                    ssize_t w = ::write(out, buffer.get() + at, static_cast<size_t>(n - at));
                    if (w < 0) {
                        if (errno == EINTR)
                            continue;
                        return qx_errno_to_result(errno);
                    }
                    at += w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return qx_errno_to_result(errno);
        }
        if (n == 0)
            return qx_success();
        copied += static_cast<qx_ui64>(n);
        progress.done += static_cast<qx_ui64>(n);
    }
}

// Owner, group and "user." extended attributes of `in` onto `out`; refusals warn.
qx_result CopyAdditionalAttributes(int in, const struct stat& st, int out, const char* source,
                                   const char* destination)
{
    if (::fchown(out, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) {
            VPF_LOG(QX_LOG_ERROR, "Unable to copy the owner/group id Result is %d", errno);
            return qx_errno_to_result(errno);
        }
        VPF_LOG(QX_LOG_WARNING, "Insufficient permissions to copy the owner and group from %s to %s", source,
                destination);
    }
    ExtendedAttributes attributes(in, 0);
    if (!attributes.IsValid()) {
        VPF_LOG(QX_LOG_ERROR, "Unable to get the extended attributes of source file %s", source);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    for (const auto& [name, value] : attributes.Attributes()) {
        if (::fsetxattr(out, name.c_str(), value.GetValue(), value.GetSize(), 0) == 0)
            continue;
        if (!XattrRefusalIsWarning(errno)) {
            VPF_LOG(QX_LOG_ERROR, "Unable to set xattr with name %s to destination file Result is %d",
                    name.c_str(), errno);
            return qx_errno_to_result(errno);
        }
        VPF_LOG(QX_LOG_WARNING, "Insufficient permissions to copy extended attribute %s from %s to %s",
                name.c_str(), source, destination);
    }
    return qx_success();
}

// Mode and times come last: a later chown would clear set-id bits, and
// nothing after futimens touches the data.
qx_result FinishAttributes(int out, const struct stat& st)
{
    if (::fchmod(out, st.st_mode & 07777) != 0)
        return qx_errno_to_result(errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0)
        return qx_errno_to_result(errno);
    return qx_success();
}

// One regular file's bytes and attributes from `in` (as `before` showed it) to `out`.
qx_result CopyFileBody(int in, const struct stat& before, int out, const char* source,
                       const char* destination, Progress& progress)
{
    qx_ui64 copied = 0;
    qx_result r = CopyData(in, out, progress, copied);
    if (qx_failed(r))
        return r;
    struct stat after;
    if (::fstat(in, &after) != 0)
        return qx_errno_to_result(errno);
    if (!SameSourceState(StateOf(before), StateOf(after)) || copied != static_cast<qx_ui64>(before.st_size)) {
        VPF_LOG(QX_LOG_WARNING, "The source file %s changed while it was being copied", source);
        return qx_error(QX_CODE_BUSY);
    }
    r = CopyAdditionalAttributes(in, before, out, source, destination);
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_INFO, "Unable to copy additional attributes of file %s to file %s Result is %_r (%_z)",
                source, destination, &r, &r);
        return r;
    }
    r = FinishAttributes(out, before);
    if (qx_failed(r))
        return r;
    if (::fsync(out) != 0)
        return qx_errno_to_result(errno);
    struct stat written;
    if (::fstat(out, &written) != 0)
        return qx_errno_to_result(errno);
    if (static_cast<qx_ui64>(written.st_size) != copied) {
        VPF_LOG(QX_LOG_ERROR, "The copy %s holds %lld bytes, %llu were read", destination,
                static_cast<long long>(written.st_size), static_cast<unsigned long long>(copied));
        return qx_error(QX_CODE_IO_ERROR);
    }
    return qx_success();
}

std::string ReadLinkTarget(int dir_fd, const char* name, off_t size_hint)
{
    // The whole target, however long: the size from lstat may be stale, so
    // grow until it fits.
    std::vector<char> buffer(static_cast<size_t>(size_hint > 0 ? size_hint : 255) + 1);
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

qx_result CopyTree(int src_dir, int dst_dir, const std::string& src_path, const std::string& dst_path,
                   Progress& progress);

// The attributes of a copied folder, after its contents.
qx_result FinishFolder(int src_fd, const struct stat& st, int dst_fd, const char* source,
                       const char* destination)
{
    qx_result r = CopyAdditionalAttributes(src_fd, st, dst_fd, source, destination);
    if (qx_failed(r))
        return r;
    r = FinishAttributes(dst_fd, st);
    if (qx_failed(r))
        return r;
    return ::fsync(dst_fd) == 0 ? qx_success() : qx_errno_to_result(errno);
}

qx_result CopyEntry(int src_dir, int dst_dir, const char* name, const std::string& src_path,
                    const std::string& dst_path, Progress& progress)
{
    std::string s = src_path + "/" + name;
    std::string d = dst_path + "/" + name;
    struct stat st;
    if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return qx_errno_to_result(errno);
    if (S_ISLNK(st.st_mode)) {
        std::string target = ReadLinkTarget(src_dir, name, st.st_size);
        if (target.empty() || ::symlinkat(target.c_str(), dst_dir, name) != 0)
            return qx_errno_to_result(errno ? errno : EIO);
        if (::fchownat(dst_dir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
            return qx_errno_to_result(errno);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(dst_dir, name, times, AT_SYMLINK_NOFOLLOW);
        return qx_success();
    }
    if (S_ISREG(st.st_mode)) {
        FileDescriptor in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in.IsOk())
            return qx_errno_to_result(errno);
        struct stat before;
        if (::fstat(in, &before) != 0 || !S_ISREG(before.st_mode))
            return qx_error(QX_CODE_BUSY);
        FileDescriptor out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.IsOk())
            return qx_errno_to_result(errno);
        return CopyFileBody(in, before, out, s.c_str(), d.c_str(), progress);
    }
    if (S_ISDIR(st.st_mode)) {
        FileDescriptor in(::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.IsOk())
            return qx_errno_to_result(errno);
        struct stat before;
        if (::fstat(in, &before) != 0)
            return qx_errno_to_result(errno);
        if (before.st_dev != st.st_dev || ::mkdirat(dst_dir, name, 0700) != 0)
            return qx_errno_to_result(errno ? errno : EXDEV);
        FileDescriptor out(::openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out.IsOk())
            return qx_errno_to_result(errno);
        qx_result r = CopyTree(in, out, s, d, progress);
        if (qx_failed(r))
            return r;
        return FinishFolder(in, before, out, s.c_str(), d.c_str());
    }
    VPF_LOG(QX_LOG_ERROR, "Unable to copy %s: only files, links and folders are copied", s.c_str());
    return qx_error(QX_CODE_REGULAR_FILE_REQUIRED);
}

qx_result CopyTree(int src_dir, int dst_dir, const std::string& src_path, const std::string& dst_path,
                   Progress& progress)
{
    int listing_fd = ::dup(src_dir);
    if (listing_fd < 0)
        return qx_errno_to_result(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
    if (!dir) {
        ::close(listing_fd);
        return qx_errno_to_result(errno);
    }
    ::rewinddir(dir.get()); // a duplicate shares the offset of earlier listings
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return errno == 0 ? qx_success() : qx_errno_to_result(errno);
        if (IsDotOrDotDot(entry->d_name))
            continue;
        qx_result r = CopyEntry(src_dir, dst_dir, entry->d_name, src_path, dst_path, progress);
        if (qx_failed(r))
            return r;
    }
}

// Gives the finished copy (at `temp`, or unnamed behind `unnamed_fd`) the
// name `name` in `dir_fd`.
qx_result LinkIntoPlace(int dir_fd, int unnamed_fd, const std::string& temp, const char* name, bool overwrite,
                        bool package, bool& replaced)
{
    struct stat existing;
    bool exists = ::fstatat(dir_fd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !overwrite)
        return qx_error(QX_CODE_ALREADY_EXISTS);
    if (unnamed_fd >= 0) {
        const char* link_name = exists ? temp.c_str() : name;
        if (::linkat(AT_FDCWD, ProcAlias(unnamed_fd).c_str(), dir_fd, link_name, AT_SYMLINK_FOLLOW) != 0)
            return qx_errno_to_result(errno);
        if (!exists)
            return qx_success();
    }
    if (!exists) {
        if (::renameat2(dir_fd, temp.c_str(), dir_fd, name, RENAME_NOREPLACE) == 0)
            return qx_success();
        if (errno != EINVAL)
            return qx_errno_to_result(errno);
        // A file system without RENAME_NOREPLACE: a hard link refuses an
        // existing name the same way (folders are never hard-linked, so a
        // package takes the plain rename).
        if (!package) {
            if (::linkat(dir_fd, temp.c_str(), dir_fd, name, 0) != 0)
                return qx_errno_to_result(errno);
            ::unlinkat(dir_fd, temp.c_str(), 0);
            return qx_success();
        }
        if (::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0)
            return qx_errno_to_result(errno);
        return qx_success();
    }
    if (package) {
        // A folder cannot be renamed over a full one: swap the two, then
        // remove the old one from its hidden name.
        if (::renameat2(dir_fd, temp.c_str(), dir_fd, name, RENAME_EXCHANGE) != 0)
            return qx_errno_to_result(errno);
        replaced = true;
        qx_result r =
            S_ISDIR(existing.st_mode)
                ? RemoveTreeAt(dir_fd, temp.c_str(), temp)
                : (::unlinkat(dir_fd, temp.c_str(), 0) == 0 ? qx_success() : qx_errno_to_result(errno));
        if (qx_failed(r))
            VPF_LOG(QX_LOG_WARNING, "Unable to remove the replaced item %s Result is %_r (%_z)", name, &r,
                    &r);
        return qx_success();
    }
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) {
        int error = errno;
        if (unnamed_fd >= 0)
            ::unlinkat(dir_fd, temp.c_str(), 0);
        return qx_errno_to_result(error);
    }
    replaced = true;
    return qx_success();
}

// The snapshot taken for COPY_FILE_KEEP_ATTRIBUTES, applied before the copy
// gets its name; a failure answers 107 so the caller may copy without them.
qx_result ApplyKeptAttributes(const char* target, const char* destination, const OSXFileAttributes& snapshot)
{
    qx_result r = ApplySnapshot(target, destination, snapshot);
    if (qx_succeeded(r))
        return r;
    VPF_LOG(QX_LOG_ERROR, "Unable to set the attributes to destination file %s Result is %_r (%_z)",
            destination, &r, &r);
    return qx_error(QX_CODE_ATTRIBUTES_NOT_PRESERVED);
}

} // namespace

bool ReadSourceState(const char* path, SourceState& state)
{
    struct stat st;
    if (::lstat(path, &st) != 0)
        return false;
    state = StateOf(st);
    return true;
}

bool SameSourceState(const SourceState& a, const SourceState& b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

std::string TemporaryName()
{
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        auto t = static_cast<unsigned long long>(Clock::now().time_since_epoch().count()) ^
                 static_cast<unsigned long long>(::getpid());
        std::memcpy(bytes, &t, sizeof bytes);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name = ".talvek-copy-";
    for (unsigned char b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 0xF];
    }
    return name;
}

qx_result CopyItem(const char* source, const char* destination, const CopyOptions& options,
                   CopyOutcome* outcome)
{
    CopyOutcome local;
    CopyOutcome& out = outcome ? *outcome : local;
    out = CopyOutcome{};

    struct stat st;
    if (::lstat(source, &st) != 0) {
        qx_result r = qx_errno_to_result(errno);
        VPF_LOG(QX_LOG_ERROR, "Unable to create a FSRef for source path %s, error code = %d", source, errno);
        return r;
    }
    out.source = StateOf(st);
    const bool is_link = S_ISLNK(st.st_mode);
    const bool is_package = S_ISDIR(st.st_mode) && PathIsPackagedDir(source);
    out.package = is_package;
    if (!is_link && !is_package && !S_ISREG(st.st_mode)) {
        // Anything else (a FIFO would block the open forever, a device would
        // copy its contents) is refused.
        VPF_LOG(QX_LOG_ERROR, "Unable to copy %s: only files, links and packages are copied", source);
        return qx_error(QX_CODE_REGULAR_FILE_REQUIRED);
    }

    // Split the destination into its folder and its name.
    std::string dest(destination);
    while (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    size_t slash = dest.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
    std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        VPF_LOG(QX_LOG_ERROR, "Unable to create a filename object for destination path %s", destination);
        VPF_LOG(QX_LOG_INFO, "Unable to create params for async copy operation, error code = %d", -32000);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    FileDescriptor dir_fd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir_fd.IsOk()) {
        VPF_LOG(QX_LOG_ERROR, "Unable to create a FSRef for destination dir %s, error code = %d",
                folder.c_str(), errno);
        VPF_LOG(QX_LOG_INFO, "Unable to create params for async copy operation, error code = %d", errno);
        return qx_error(QX_CODE_UNEXPECTED);
    }

    const bool overwrite = (options.flags & COPY_FILE_OVERWRITE) != 0;
    struct stat existing;
    if (!overwrite && ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        VPF_LOG(QX_LOG_ERROR, "Copy operation failed: %s already exists", destination);
        return qx_error(QX_CODE_ALREADY_EXISTS); // checked early; the link step checks again
    }

    Progress progress;
    progress.callback = options.callback;
    progress.data = options.data;
    const std::string temp = TemporaryName();
    const std::string temp_path = folder + "/" + temp;
    FileDescriptor unnamed;
    bool temp_made = false; // something exists at `temp`
    CopyIdentity identity;
    identity.temp_path = temp_path;

    qx_result r = qx_success();
    if (is_link) {
        std::string target = ReadLinkTarget(AT_FDCWD, source, st.st_size);
        if (target.empty()) {
            VPF_LOG(QX_LOG_INFO, "Unable to get the target of symlink %s, error code = %d", source, errno);
            r = qx_errno_to_result(errno ? errno : EIO);
        } else if (::symlinkat(target.c_str(), dir_fd, temp.c_str()) != 0) {
            VPF_LOG(QX_LOG_INFO, "Unable to create symlink %s with target %s, error code = %d", destination,
                    target.c_str(), errno);
            r = qx_errno_to_result(errno);
        } else {
            temp_made = true;
            progress.Report(true);
            if (progress.cancelled)
                r = qx_error(QX_CODE_CANCELLED);
        }
        if (qx_failed(r))
            VPF_LOG(QX_LOG_INFO, "Unable to copy symlink %s to %s Result is %_r (%_z)", source, destination,
                    &r, &r);
    } else if (is_package) {
        FileDescriptor in(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat before;
        if (!in.IsOk() || ::fstat(in, &before) != 0) {
            r = qx_errno_to_result(errno);
        } else if (::mkdirat(dir_fd, temp.c_str(), 0700) != 0) {
            r = qx_errno_to_result(errno);
        } else {
            temp_made = true;
            FileDescriptor tree(
                ::openat(dir_fd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!tree.IsOk()) {
                r = qx_errno_to_result(errno);
            } else {
                qx_ui64 total = TreeSizeAt(in, source);
                progress.total = total == ~0ull ? 0 : total;
                progress.Report(true);
                r = progress.cancelled ? qx_error(QX_CODE_CANCELLED)
                                       : CopyTree(in, tree, source, temp_path, progress);
                if (qx_succeeded(r)) {
                    struct stat after;
                    if (::fstat(in, &after) != 0 || !SameSourceState(StateOf(before), StateOf(after)))
                        r = qx_error(QX_CODE_BUSY);
                    else
                        r = FinishFolder(in, before, tree, source, destination);
                }
                if (qx_succeeded(r) && options.snapshot)
                    r = ApplyKeptAttributes(ProcAlias(tree).c_str(), destination, *options.snapshot);
                if (qx_succeeded(r)) {
                    struct stat made;
                    ::fstat(tree, &made);
                    identity.dev = made.st_dev;
                    identity.ino = made.st_ino;
                    progress.Report(true);
                    if (progress.cancelled)
                        r = qx_error(QX_CODE_CANCELLED);
                }
            }
        }
    } else {
        FileDescriptor in(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat before;
        if (!in.IsOk() || ::fstat(in, &before) != 0) {
            r = qx_errno_to_result(errno);
        } else if (!S_ISREG(before.st_mode) || before.st_ino != st.st_ino) {
            r = qx_error(QX_CODE_BUSY); // replaced between lstat and open
        } else {
            out.source = StateOf(before);
            unnamed = FileDescriptor(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            FileDescriptor named;
            if (!unnamed.IsOk()) {
                // No unnamed files here (vfat, some network file systems):
                // a hidden name holds the copy until it is complete.
                named = FileDescriptor(
                    ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                temp_made = named.IsOk();
            }
            int out_fd = unnamed.IsOk() ? static_cast<int>(unnamed) : static_cast<int>(named);
            if (out_fd < 0) {
                r = qx_errno_to_result(errno);
            } else {
                progress.total = static_cast<qx_ui64>(before.st_size);
                progress.Report(true);
                r = progress.cancelled ? qx_error(QX_CODE_CANCELLED)
                                       : CopyFileBody(in, before, out_fd, source, destination, progress);
                if (qx_succeeded(r) && options.snapshot) {
                    r = ApplyKeptAttributes(ProcAlias(out_fd).c_str(), destination, *options.snapshot);
                    if (qx_succeeded(r)) {
                        struct timespec times[2] = {before.st_atim, before.st_mtim};
                        ::futimens(out_fd, times);
                        ::fsync(out_fd);
                    }
                }
                if (qx_succeeded(r)) {
                    struct stat made;
                    ::fstat(out_fd, &made);
                    identity.dev = made.st_dev;
                    identity.ino = made.st_ino;
                    progress.Report(true);
                    if (progress.cancelled)
                        r = qx_error(QX_CODE_CANCELLED);
                }
            }
        }
    }
    if (is_link && qx_succeeded(r)) {
        struct stat made;
        ::fstatat(dir_fd, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW);
        identity.dev = made.st_dev;
        identity.ino = made.st_ino;
    }

    if (qx_succeeded(r) && options.before_link)
        r = options.before_link(out.source, identity);
    if (qx_succeeded(r)) {
        r = LinkIntoPlace(dir_fd, unnamed.IsOk() ? static_cast<int>(unnamed) : -1, temp, name.c_str(),
                          overwrite, is_package, out.replaced);
        if (qx_succeeded(r)) {
            temp_made = false;
            if (::fsync(dir_fd) != 0)
                VPF_LOG(QX_LOG_WARNING, "Unable to sync the folder %s Result is %d", folder.c_str(), errno);
        }
    }
    if (qx_failed(r)) {
        if (temp_made) {
            qx_result cleanup = is_package ? RemoveTreeAt(dir_fd, temp.c_str(), temp_path)
                                           : (::unlinkat(dir_fd, temp.c_str(), 0) == 0 || errno == ENOENT
                                                  ? qx_success()
                                                  : qx_errno_to_result(errno));
            if (qx_failed(cleanup))
                VPF_LOG(QX_LOG_WARNING, "Unable to remove the partial copy %s Result is %_r (%_z)",
                        temp_path.c_str(), &cleanup, &cleanup);
        }
    }
    return r;
}

} // namespace VP::files_internal

namespace VP {

qx_result OSXCopyFile(const char* source, const char* destination, CopyFileFlags flags,
                      CopyProgressCallback callback, void* data)
{
    files_internal::CopyOptions options;
    options.flags = flags;
    options.callback = callback;
    options.data = data;
    return files_internal::CopyItem(source, destination, options, nullptr);
}

} // namespace VP
