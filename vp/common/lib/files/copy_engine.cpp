#include "copy_engine.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "files_internal.h"
#include "move_step.h"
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

enum class Method { CopyRange, SendFile, ReadWrite };

// The kernel refuses copy_file_range between most pairs of file systems
// (EXDEV): remember the last refused pair so a run of small files does not
// pay for the refusal each time.
struct RefusedPair {
    dev_t source = 0;
    std::string folder;
};
thread_local RefusedPair t_refused;

bool Refusal(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Copies `expected` bytes of `in` to `out` (fewer when the source ends
// early); `copied` counts them. A source that grows meanwhile is caught by
// the caller's check of its state.
qx_result CopyData(int in, dev_t in_dev, const std::string& folder, int out, qx_ui64 expected,
                   Progress& progress, qx_ui64& copied)
{
    Method method =
        (t_refused.source == in_dev && t_refused.folder == folder) ? Method::SendFile : Method::CopyRange;
    std::unique_ptr<char[]> buffer;
    while (copied < expected) {
        if (!progress.Report(false))
            return qx_error(QX_CODE_CANCELLED);
        const size_t want = static_cast<size_t>(std::min<qx_ui64>(expected - copied, kChunk));
        ssize_t n;
        if (method == Method::CopyRange) {
            n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n < 0 && copied == 0 && Refusal(errno)) {
                t_refused.source = in_dev;
                t_refused.folder = folder;
                method = Method::SendFile;
                continue;
            }
        } else if (method == Method::SendFile) {
            n = ::sendfile(out, in, nullptr, want);
            if (n < 0 && copied == 0 && (errno == EINVAL || errno == ENOSYS)) {
                method = Method::ReadWrite;
                continue;
            }
        } else {
            if (!buffer)
                buffer = std::make_unique<char[]>(1u << 20);
            n = ::read(in, buffer.get(), std::min<size_t>(want, 1u << 20));
            for (ssize_t at = 0; n > 0 && at < n;) {
                ssize_t w = ::write(out, buffer.get() + at, static_cast<size_t>(n - at));
                if (w < 0 && errno != EINTR)
                    return qx_errno_to_result(errno);
                at += w > 0 ? w : 0;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return qx_errno_to_result(errno);
        }
        if (n == 0)
            break; // the source ended early
        // Writeback starts now rather than at the final fsync, so the disk
        // works while the next chunk is read.
        ::sync_file_range(out, static_cast<off_t>(copied), n, SYNC_FILE_RANGE_WRITE);
        copied += static_cast<qx_ui64>(n);
        progress.done += static_cast<qx_ui64>(n);
        if (copied < expected)
            ReachedMoveStep(MoveStep::CopyPartlyWritten);
    }
    return qx_success();
}

// The "user." extended attributes of `in` onto `out`; refusals warn.
qx_result CopyXattrs(int in, int out, const char* source, const char* destination)
{
    ExtendedAttributes attributes(in, 0);
    if (!attributes.IsValid()) {
        VPF_LOG(QX_LOG_ERROR, "Unable to get the extended attributes of source file %s",
                DisplayTextOfBytes(source).c_str());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    for (const auto& [name, value] : attributes.Attributes()) {
        if (::fsetxattr(out, name.c_str(), value.GetValue(), value.GetSize(), 0) == 0)
            continue;
        if (!XattrRefusalIsWarning(errno)) {
            VPF_LOG(QX_LOG_ERROR, "Unable to set xattr with name %s to destination file Result is %d",
                    DisplayTextOfBytes(name).c_str(), errno);
            return qx_errno_to_result(errno);
        }
        VPF_LOG(QX_LOG_WARNING, "Insufficient permissions to copy extended attribute %s from %s to %s",
                DisplayTextOfBytes(name).c_str(), DisplayTextOfBytes(source).c_str(),
                DisplayTextOfBytes(destination).c_str());
    }
    return qx_success();
}

// Owner and group of `st` onto `out`; a refusal (EPERM) only warns. True
// when they were changed.
qx_result CopyOwner(const struct stat& st, int out, const char* source, const char* destination,
                    bool& changed)
{
    changed = false;
    if (::fchown(out, st.st_uid, st.st_gid) == 0) {
        changed = true;
        return qx_success();
    }
    if (errno != EPERM) {
        VPF_LOG(QX_LOG_ERROR, "Unable to copy the owner/group id Result is %d", errno);
        return qx_errno_to_result(errno);
    }
    VPF_LOG(QX_LOG_WARNING, "Insufficient permissions to copy the owner and group from %s to %s",
            DisplayTextOfBytes(source).c_str(), DisplayTextOfBytes(destination).c_str());
    return qx_success();
}

// A copied folder's owner, group, extended attributes, mode and times, after
// its contents (mode after owner: a chown clears set-id bits).
qx_result FinishFolder(int src_fd, const struct stat& st, int dst_fd, const char* source,
                       const char* destination)
{
    bool changed = false;
    qx_result r = CopyOwner(st, dst_fd, source, destination, changed);
    if (qx_succeeded(r))
        r = CopyXattrs(src_fd, dst_fd, source, destination);
    if (qx_failed(r))
        return r;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(dst_fd, st.st_mode & 07777) != 0 || ::futimens(dst_fd, times) != 0 || ::fsync(dst_fd) != 0)
        return qx_errno_to_result(errno);
    return qx_success();
}

// One regular file's bytes and attributes from `in` (as `before`, the
// source's lstat, showed it) to `out`, a new file made with the source's
// permission bits. `written` receives the copy's final state. Without
// `sync` the caller syncs the copy itself, after what it adds to it.
qx_result CopyFileBody(int in, const struct stat& before, const std::string& folder, int out,
                       const char* source, const char* destination, Progress& progress,
                       struct stat* written_out = nullptr, bool sync = true)
{
    qx_ui64 copied = 0;
    qx_result r =
        CopyData(in, before.st_dev, folder, out, static_cast<qx_ui64>(before.st_size), progress, copied);
    if (qx_failed(r))
        return r;
    struct stat after;
    if (::fstat(in, &after) != 0)
        return qx_errno_to_result(errno);
    // The same object, unchanged, every byte read: otherwise the copy is not
    // a copy of what the caller named.
    if (!SameSourceState(StateOf(before), StateOf(after)) || copied != static_cast<qx_ui64>(before.st_size)) {
        VPF_LOG(QX_LOG_WARNING, "The source file %s changed while it was being copied",
                DisplayTextOfBytes(source).c_str());
        return qx_error(QX_CODE_BUSY);
    }
    r = CopyXattrs(in, out, source, destination);
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_INFO, "Unable to copy additional attributes of file %s to file %s Result is %_r (%_z)",
                DisplayTextOfBytes(source).c_str(), DisplayTextOfBytes(destination).c_str(), &r, &r);
        return r;
    }
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(out, times) != 0)
        return qx_errno_to_result(errno);
    struct stat written;
    if (::fstat(out, &written) != 0)
        return qx_errno_to_result(errno);
    if (static_cast<qx_ui64>(written.st_size) != copied) {
        VPF_LOG(QX_LOG_ERROR, "The copy %s holds %lld bytes, %llu were read",
                DisplayTextOfBytes(destination).c_str(), static_cast<long long>(written.st_size),
                static_cast<unsigned long long>(copied));
        return qx_error(QX_CODE_IO_ERROR);
    }
    // A new file mostly has the right owner and mode already; the rest is
    // mended here (mode after owner: a chown clears set-id bits).
    bool fixed = false;
    if (written.st_uid != before.st_uid || written.st_gid != before.st_gid) {
        r = CopyOwner(before, out, source, destination, fixed);
        if (qx_failed(r)) {
            VPF_LOG(QX_LOG_INFO,
                    "Unable to copy additional attributes of file %s to file %s Result is %_r (%_z)",
                    DisplayTextOfBytes(source).c_str(), DisplayTextOfBytes(destination).c_str(), &r, &r);
            return r;
        }
    }
    if (fixed || (written.st_mode & 07777) != (before.st_mode & 07777)) {
        if (::fchmod(out, before.st_mode & 07777) != 0 || ::fstat(out, &written) != 0)
            return qx_errno_to_result(errno);
    }
    // One sync for the data and everything set on the copy.
    if (sync && ::fsync(out) != 0)
        return qx_errno_to_result(errno);
    if (written_out)
        *written_out = written;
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
        FileDescriptor out(
            ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
        if (!out.IsOk())
            return qx_errno_to_result(errno);
        return CopyFileBody(in, st, dst_path, out, s.c_str(), d.c_str(), progress);
    }
    if (S_ISDIR(st.st_mode)) {
        FileDescriptor in(::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.IsOk())
            return qx_errno_to_result(errno);
        struct stat before;
        if (::fstat(in, &before) != 0)
            return qx_errno_to_result(errno);
        if (before.st_dev != st.st_dev)
            return qx_errno_to_result(EXDEV); // another file system mounted inside the package
        if (::mkdirat(dst_dir, name, 0700) != 0)
            return qx_errno_to_result(errno);
        FileDescriptor out(::openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out.IsOk())
            return qx_errno_to_result(errno);
        qx_result r = CopyTree(in, out, s, d, progress);
        if (qx_failed(r))
            return r;
        return FinishFolder(in, before, out, s.c_str(), d.c_str());
    }
    VPF_LOG(QX_LOG_ERROR, "Unable to copy %s: only files, links and folders are copied",
            DisplayTextOfBytes(s).c_str());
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

// Links an unnamed file at `path`; false with errno set on failure.
bool LinkUnnamed(int fd, const std::string& path)
{
    // AT_EMPTY_PATH skips resolving the /proc alias, but needs the right to
    // search by descriptor (root has it); others take the alias.
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOENT && errno != EPERM)
        return false;
    return ::linkat(AT_FDCWD, ProcAlias(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the finished copy (at `temp`, or unnamed behind `unnamed_fd`) the
// name `name`; never over an existing item without `overwrite`.
qx_result LinkIntoPlace(int unnamed_fd, const std::function<const std::string&()>& temp_name,
                        const std::string& name, bool overwrite, bool package, bool& replaced)
{
    if (unnamed_fd >= 0) {
        if (LinkUnnamed(unnamed_fd, name))
            return qx_success();
        if (errno != EEXIST || !overwrite)
            return qx_errno_to_result(errno);
        // Replacing: link under the hidden name, then rename over the old item.
        const std::string& temp = temp_name();
        if (!LinkUnnamed(unnamed_fd, temp))
            return qx_errno_to_result(errno);
        if (::rename(temp.c_str(), name.c_str()) != 0) {
            int error = errno;
            ::unlink(temp.c_str());
            return qx_errno_to_result(error);
        }
        replaced = true;
        return qx_success();
    }
    const std::string& temp = temp_name();
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
        return qx_success();
    int error = errno;
    if (error == EINVAL) {
        // A file system without RENAME_NOREPLACE: a hard link refuses an
        // existing name the same way (a folder takes a checked rename).
        struct stat existing;
        bool exists = ::lstat(name.c_str(), &existing) == 0;
        if (!exists && !package) {
            if (::link(temp.c_str(), name.c_str()) != 0)
                return qx_errno_to_result(errno);
            ::unlink(temp.c_str());
            return qx_success();
        }
        if (!exists)
            return ::rename(temp.c_str(), name.c_str()) == 0 ? qx_success() : qx_errno_to_result(errno);
        error = EEXIST;
    }
    if (error != EEXIST || !overwrite)
        return qx_errno_to_result(error);
    if (!package) {
        if (::rename(temp.c_str(), name.c_str()) != 0)
            return qx_errno_to_result(errno);
        replaced = true;
        return qx_success();
    }
    // A folder cannot be renamed over a full one: swap the two, then remove
    // the old one from its hidden name.
    struct stat existing;
    if (::lstat(name.c_str(), &existing) != 0)
        return qx_errno_to_result(errno);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0)
        return qx_errno_to_result(errno);
    replaced = true;
    qx_result r = S_ISDIR(existing.st_mode)
                      ? RemoveTreeAt(AT_FDCWD, temp.c_str(), temp)
                      : (::unlink(temp.c_str()) == 0 ? qx_success() : qx_errno_to_result(errno));
    if (qx_failed(r))
        VPF_LOG(QX_LOG_WARNING, "Unable to remove the replaced item %s Result is %_r (%_z)",
                DisplayTextOfBytes(name).c_str(), &r, &r);
    return qx_success();
}

// The snapshot taken for COPY_FILE_KEEP_ATTRIBUTES, applied before the copy
// gets its name; a failure answers QX_CODE_ATTRIBUTES_NOT_PRESERVED so the caller may copy without them.
qx_result ApplyKeptAttributes(const char* target, const char* destination, const OSXFileAttributes& snapshot)
{
    qx_result r = ApplySnapshot(target, destination, snapshot);
    if (qx_succeeded(r))
        return r;
    VPF_LOG(QX_LOG_ERROR, "Unable to set the attributes to destination file %s Result is %_r (%_z)",
            DisplayTextOfBytes(destination).c_str(), &r, &r);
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
    std::string name(TEMPORARY_COPY_PREFIX);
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
        VPF_LOG(QX_LOG_ERROR, "Unable to create a FSRef for source path %s, error code = %d",
                DisplayTextOfBytes(source).c_str(), errno);
        return r;
    }
    out.source = StateOf(st);
    const bool is_link = S_ISLNK(st.st_mode);
    const bool is_package = S_ISDIR(st.st_mode) && PathIsPackagedDir(source);
    out.package = is_package;
    if (!is_link && !is_package && !S_ISREG(st.st_mode)) {
        // Anything else (a FIFO would block the open forever, a device would
        // copy its contents) is refused.
        VPF_LOG(QX_LOG_ERROR, "Unable to copy %s: only files, links and packages are copied",
                DisplayTextOfBytes(source).c_str());
        return qx_error(QX_CODE_REGULAR_FILE_REQUIRED);
    }

    // Split the destination into its folder and its name.
    std::string dest(destination);
    while (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    const size_t slash = dest.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
    const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        VPF_LOG(QX_LOG_ERROR, "Unable to create a filename object for destination path %s",
                DisplayTextOfBytes(destination).c_str());
        VPF_LOG(QX_LOG_INFO, "Unable to create params for async copy operation, error code = %d", -32000);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const std::string dest_path = folder + "/" + name;
    // A missing destination folder shows as the first creation failing.
    auto creation_failed = [&](int error) {
        if (error == ENOENT || error == ENOTDIR) {
            VPF_LOG(QX_LOG_ERROR, "Unable to create a FSRef for destination dir %s, error code = %d",
                    DisplayTextOfBytes(folder).c_str(), error);
            VPF_LOG(QX_LOG_INFO, "Unable to create params for async copy operation, error code = %d", error);
            return qx_error(QX_CODE_UNEXPECTED);
        }
        return qx_errno_to_result(error);
    };

    const bool overwrite = (options.flags & COPY_FILE_OVERWRITE) != 0;
    struct stat existing;
    if (!overwrite && is_package && ::lstat(dest_path.c_str(), &existing) == 0) {
        // Checked before a whole tree is copied in vain; the rename checks again.
        VPF_LOG(QX_LOG_ERROR, "Copy operation failed: %s already exists",
                DisplayTextOfBytes(destination).c_str());
        return qx_error(QX_CODE_ALREADY_EXISTS);
    }

    Progress progress;
    progress.callback = options.callback;
    progress.data = options.data;
    // The hidden name is made only when something needs it.
    std::string temp_path;
    auto TempPath = [&]() -> const std::string& {
        if (temp_path.empty())
            temp_path = folder + "/" + TemporaryName();
        return temp_path;
    };
    // Before anything takes the hidden name, the caller may record it, so
    // that what a crash leaves there is known to be this copy.
    auto ClaimTempPath = [&]() {
        return options.before_temp ? options.before_temp(TempPath()) : qx_success();
    };
    FileDescriptor unnamed;
    bool temp_made = false; // something exists at temp_path
    CopyIdentity identity;
    struct stat made {};

    qx_result r = qx_success();
    if (is_link) {
        std::string target = ReadLinkTarget(AT_FDCWD, source, st.st_size);
        if (target.empty()) {
            VPF_LOG(QX_LOG_INFO, "Unable to get the target of symlink %s, error code = %d",
                    DisplayTextOfBytes(source).c_str(), errno);
            r = qx_errno_to_result(errno ? errno : EIO);
        } else if (r = ClaimTempPath(); qx_failed(r)) {
            // not recorded: nothing is made
        } else if (::symlink(target.c_str(), TempPath().c_str()) != 0) {
            VPF_LOG(QX_LOG_INFO, "Unable to create symlink %s with target %s, error code = %d",
                    DisplayTextOfBytes(destination).c_str(), DisplayTextOfBytes(target).c_str(), errno);
            r = creation_failed(errno);
        } else {
            temp_made = true;
            if (!progress.Report(true))
                r = qx_error(QX_CODE_CANCELLED);
            else if (::lstat(temp_path.c_str(), &made) != 0)
                r = qx_errno_to_result(errno);
        }
        if (qx_failed(r))
            VPF_LOG(QX_LOG_INFO, "Unable to copy symlink %s to %s Result is %_r (%_z)",
                    DisplayTextOfBytes(source).c_str(), DisplayTextOfBytes(destination).c_str(), &r, &r);
    } else if (is_package) {
        FileDescriptor in(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat before;
        if (!in.IsOk() || ::fstat(in, &before) != 0) {
            r = qx_errno_to_result(errno);
        } else if (r = ClaimTempPath(); qx_failed(r)) {
            // not recorded: nothing is made
        } else if (::mkdir(TempPath().c_str(), 0700) != 0) {
            r = creation_failed(errno);
        } else {
            temp_made = true;
            ReachedMoveStep(MoveStep::CopyOpened);
            FileDescriptor tree(temp_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (!tree.IsOk()) {
                r = qx_errno_to_result(errno);
            } else {
                qx_ui64 total = TreeSizeAt(in, source);
                progress.total = total == ~0ull ? 0 : total;
                r = progress.Report(true) ? CopyTree(in, tree, source, temp_path, progress)
                                          : qx_error(QX_CODE_CANCELLED);
                if (qx_succeeded(r)) {
                    struct stat after;
                    if (::fstat(in, &after) != 0 || !SameSourceState(StateOf(before), StateOf(after)))
                        r = qx_error(QX_CODE_BUSY);
                    else
                        r = FinishFolder(in, before, tree, source, destination);
                }
                if (qx_succeeded(r) && options.snapshot)
                    r = ApplyKeptAttributes(ProcAlias(tree).c_str(), destination, *options.snapshot);
                progress.done = progress.total; // the total counted links by their own size
                if (qx_succeeded(r) && !progress.Report(true))
                    r = qx_error(QX_CODE_CANCELLED);
                if (qx_succeeded(r) && ::fstat(tree, &made) != 0)
                    r = qx_errno_to_result(errno);
            }
        }
    } else {
        FileDescriptor in(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const struct stat& before = st; // the body checks the descriptor against it
        if (!in.IsOk()) {
            r = qx_errno_to_result(errno);
        } else {
            const mode_t mode = st.st_mode & 0777;
            unnamed = FileDescriptor(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
            FileDescriptor named;
            if (!unnamed.IsOk() && errno != ENOENT && errno != ENOTDIR && errno != EACCES &&
                errno != ENOSPC && errno != EROFS) {
                // No unnamed files here (vfat, some network file systems):
                // a hidden name holds the copy until it is complete.
                r = ClaimTempPath();
                if (qx_succeeded(r)) {
                    named = FileDescriptor(TempPath().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                    temp_made = named.IsOk();
                }
            }
            const int out_fd = unnamed.IsOk() ? static_cast<int>(unnamed) : static_cast<int>(named);
            if (out_fd < 0 && qx_succeeded(r)) {
                r = creation_failed(errno);
            } else if (out_fd >= 0) {
                struct stat opened;
                if (unnamed.IsOk() && options.on_unnamed_copy && ::fstat(unnamed, &opened) == 0) {
                    CopyIdentity early;
                    early.dev = opened.st_dev;
                    early.ino = opened.st_ino;
                    early.temp_path = TempPath();
                    options.on_unnamed_copy(out.source, early);
                }
                ReachedMoveStep(MoveStep::CopyOpened);
                progress.total = static_cast<qx_ui64>(before.st_size);
                r = progress.Report(true) ? CopyFileBody(in, before, folder, out_fd, source, destination,
                                                         progress, &made, options.snapshot == nullptr)
                                          : qx_error(QX_CODE_CANCELLED);
                if (qx_succeeded(r) && options.snapshot) {
                    r = ApplyKeptAttributes(ProcAlias(out_fd).c_str(), destination, *options.snapshot);
                    if (qx_succeeded(r)) {
                        struct timespec times[2] = {before.st_atim, before.st_mtim};
                        if (::futimens(out_fd, times) != 0 || ::fsync(out_fd) != 0)
                            r = qx_errno_to_result(errno);
                    }
                }
                if (qx_succeeded(r) && !progress.Report(true))
                    r = qx_error(QX_CODE_CANCELLED);
            }
        }
    }
    identity.dev = made.st_dev;
    identity.ino = made.st_ino;

    if (qx_succeeded(r))
        ReachedMoveStep(MoveStep::CopySynced);
    if (qx_succeeded(r) && options.before_link) {
        identity.temp_path = TempPath();
        r = options.before_link(out.source, identity);
    }
    if (qx_succeeded(r)) {
        r = LinkIntoPlace(unnamed.IsOk() ? static_cast<int>(unnamed) : -1, TempPath, dest_path, overwrite,
                          is_package, out.replaced);
        if (qx_succeeded(r)) {
            temp_made = false;
            if (options.sync_folder) {
                FileDescriptor dir(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (!dir.IsOk() || ::fsync(dir) != 0) {
                    // Not known to be durable: the caller must not act on it, so it goes.
                    r = qx_errno_to_result(errno);
                    out.name_not_durable = true;
                    VPF_LOG(QX_LOG_ERROR, "Unable to sync the folder %s Result is %_r (%_z)",
                            DisplayTextOfBytes(folder).c_str(), &r, &r);
                    if (is_package)
                        RemoveTreeAt(AT_FDCWD, dest_path.c_str(), dest_path);
                    else
                        ::unlink(dest_path.c_str());
                }
            }
        }
    }
    if (qx_failed(r) && temp_made) {
        qx_result cleanup =
            is_package ? RemoveTreeAt(AT_FDCWD, temp_path.c_str(), temp_path)
                       : (::unlink(temp_path.c_str()) == 0 || errno == ENOENT ? qx_success()
                                                                              : qx_errno_to_result(errno));
        if (qx_failed(cleanup))
            VPF_LOG(QX_LOG_WARNING, "Unable to remove the partial copy %s Result is %_r (%_z)",
                    DisplayTextOfBytes(temp_path).c_str(), &cleanup, &cleanup);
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
