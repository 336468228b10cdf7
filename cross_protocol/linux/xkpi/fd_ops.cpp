// Descriptors: attributes, I/O, folder reads, extended attributes, remove
// and rename.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>

#include <cerrno>
#include <iterator>
#include <vector>

#include "cp/qx_xkpi_fd.h"
#include "xkpi_internal.h"

using namespace xkpi;

namespace {

// ENOENT unless `name` in `parent` is the descriptor's object (called under
// the descriptor's lock).
int check_place(qx_xkpi_fd* fd)
{
    // The root has no parent or name to act through, so it can be neither removed nor renamed.
    if (fd->root)
        return EBUSY;
    if (!fd->parent)
        return ENOENT;
    struct statx st {};
    const int error = stat_of(fd->parent->fd, fd->name.c_str(), 0, &st);
    if (error != 0)
        return error;
    // The name may have been given to another object since the descriptor was filled; comparing
    // device and inode keeps a remove or rename from hitting that one.
    return same_object(fd, st) ? 0 : ENOENT;
}

// Runs `call` on the object's /proc/self/fd path. The object may be open with O_PATH only, which
// fchmod, fgetxattr and similar calls refuse with EBADF, while the path forms reach the same
// object through /proc.
template <typename Call> int through_proc(qx_xkpi_fd* fd, Call&& call)
{
    return qx_xkpi_fd_with_file(fd, [&](int object) {
        const std::string path = proc_path(object);
        return call(path.c_str());
    });
}

} // namespace

int qx_xkpi_fd_getattr(qx_xkpi_fd* fd, struct statx* st)
{
    if (fd == nullptr || st == nullptr)
        return EINVAL;
    if (fd->file) {
        if (::statx(fd->file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, st) != 0)
            return errno;
        return 0;
    }
    // A copy of the place is taken under the lock, so the statx runs without it and a concurrent
    // rename cannot change the name halfway. On ENOENT from the comparison below, `st` already
    // holds the other object's attributes and must not be used.
    const Place p = place_of(fd);
    if (!p.parent)
        return ENOENT;
    const int error = stat_of(p.parent->fd, p.name.c_str(), 0, st);
    if (error != 0)
        return error;
    return same_object(fd, *st) ? 0 : ENOENT;
}

// Moves at most `most` bytes between the file at `offset` and the request's remaining buffers in
// one call, then advances the request. A short transfer is a success: the caller reads *done and
// can call again with the same uio and a later offset.
int qx_xkpi_fd_io(qx_xkpi_fd* fd, qx_uio* uio, std::uint64_t offset, bool write, std::uint64_t most,
                  std::uint64_t* done)
{
    if (done != nullptr)
        *done = 0;
    if (fd == nullptr || uio == nullptr || done == nullptr)
        return EINVAL;
    if (!fd->file || fd->lookup_only)
        return EBADF;
    if (S_ISDIR(fd->type))
        return EISDIR;
    // Most requests have a few buffers: those stay on the stack.
    iovec few[16];
    std::vector<iovec> many;
    iovec* pieces = few;
    int count = 0;
    for (std::uint32_t i = uio->index; i < uio->iovcnt && most > 0 && count < IOV_MAX; ++i) {
        // Only the first buffer can be partly used. With buffers of 4 and 8 bytes, a skip of 1 and
        // a `most` of 10, the pieces are 3 and 7 bytes long.
        const std::uint64_t skip = i == uio->index ? uio->skip : 0;
        if (uio->iov[i].iov_len <= skip)
            continue;
        std::uint64_t length = uio->iov[i].iov_len - skip;
        if (length > most)
            length = most;
        // The 17th piece moves the list to the heap. It is sized to IOV_MAX at once, which the
        // loop never exceeds, so `pieces` stays valid.
        if (pieces == few && count == static_cast<int>(std::size(few))) {
            many.assign(few, few + count);
            many.resize(IOV_MAX);
            pieces = many.data();
        }
        pieces[count++] = iovec{static_cast<std::uint8_t*>(uio->iov[i].iov_base) + skip, length};
        most -= length;
    }
    // No room left or a `most` of 0: success with *done at 0, without a system call.
    if (count == 0)
        return 0;
    ssize_t moved;
    do {
        moved = write ? ::pwritev(fd->file->fd, pieces, count, static_cast<off_t>(offset))
                      : ::preadv(fd->file->fd, pieces, count, static_cast<off_t>(offset));
    } while (moved < 0 && errno == EINTR);
    if (moved < 0)
        return errno;
    // The request moves on by what was moved.
    std::uint64_t left = static_cast<std::uint64_t>(moved);
    *done = left;
    uio->resid -= left;
    // Carrying on the example above, 5 bytes moved use up the 3 left in the first buffer, and the
    // request then stands at index 1 with a skip of 2. A buffer filled exactly moves the index on.
    while (left > 0 && uio->index < uio->iovcnt) {
        const std::uint64_t room = uio->iov[uio->index].iov_len - uio->skip;
        if (left < room) {
            uio->skip += left;
            left = 0;
        } else {
            left -= room;
            ++uio->index;
            uio->skip = 0;
        }
    }
    return 0;
}

// Fills `buffer` with raw getdents64 records. `offset` is 0 or a d_off from an earlier record, not
// a count of entries; *used at 0 with success means the end of the folder.
int qx_xkpi_fd_readdir(qx_xkpi_fd* fd, void* buffer, std::uint64_t size, std::uint64_t offset,
                       std::uint64_t* used)
{
    if (fd == nullptr || buffer == nullptr || used == nullptr)
        return EINVAL;
    *used = 0;
    if (!fd->file || !S_ISDIR(fd->type))
        return ENOTDIR;
    std::lock_guard guard(fd->lock); // the folder's file position is shared state
    if (::lseek(fd->file->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return errno;
    const long n = ::syscall(SYS_getdents64, fd->file->fd, buffer, size);
    if (n < 0)
        return errno;
    *used = static_cast<std::uint64_t>(n);
    return 0;
}

// The target is not null-terminated, and one longer than `size` is cut without an error, so a
// *length equal to `size` may mean a truncated target.
int qx_xkpi_fd_readlink(qx_xkpi_fd* fd, char* buffer, std::uint64_t size, std::uint64_t* length)
{
    if (fd == nullptr || buffer == nullptr || length == nullptr)
        return EINVAL;
    return qx_xkpi_fd_with_file(fd, [&](int object) {
        const ssize_t n = ::readlinkat(object, "", buffer, size);
        if (n < 0)
            return errno;
        *length = static_cast<std::uint64_t>(n);
        return 0;
    });
}

int qx_xkpi_fd_set_size(qx_xkpi_fd* fd, std::uint64_t size)
{
    if (fd == nullptr)
        return EINVAL;
    // ftruncate needs a descriptor open for writing; a read-only or lookup-only one goes by path
    // instead, where the kernel checks write permission anew.
    if (fd->file && !fd->lookup_only && (fd->open_flags & O_ACCMODE) != O_RDONLY)
        return ::ftruncate(fd->file->fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    return through_proc(
        fd, [&](const char* path) { return ::truncate(path, static_cast<off_t>(size)) == 0 ? 0 : errno; });
}

int qx_xkpi_fd_set_times(qx_xkpi_fd* fd, const struct timespec times[2])
{
    if (fd == nullptr || times == nullptr)
        return EINVAL;
    return through_proc(
        fd, [&](const char* path) { return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : errno; });
}

int qx_xkpi_fd_set_mode(qx_xkpi_fd* fd, mode_t mode)
{
    if (fd == nullptr)
        return EINVAL;
    if (S_ISLNK(fd->type))
        return EOPNOTSUPP; // a link's mode is fixed on Linux
    return through_proc(fd, [&](const char* path) { return ::chmod(path, mode & 07777) == 0 ? 0 : errno; });
}

int qx_xkpi_fd_set_owner(qx_xkpi_fd* fd, uid_t uid, gid_t gid)
{
    if (fd == nullptr)
        return EINVAL;
    // The empty path makes the call act on the object itself, so a link's own owner changes and
    // not its target's.
    return qx_xkpi_fd_with_file(
        fd, [&](int object) { return ::fchownat(object, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno; });
}

int qx_xkpi_fd_getxattr(qx_xkpi_fd* fd, const char* name, void* value, std::uint64_t size,
                        std::uint64_t* length)
{
    if (fd == nullptr || name == nullptr || length == nullptr)
        return EINVAL;
    // `value` may be null when `size` is 0: the call then only reports the length needed. A buffer
    // that is too small gives ERANGE.
    return through_proc(fd, [&](const char* path) {
        const ssize_t n = ::getxattr(path, name, value, size);
        if (n < 0)
            return errno;
        *length = static_cast<std::uint64_t>(n);
        return 0;
    });
}

int qx_xkpi_fd_setxattr(qx_xkpi_fd* fd, const char* name, const void* value, std::uint64_t size)
{
    if (fd == nullptr || name == nullptr)
        return EINVAL;
    // Flags of 0 create the attribute or replace an existing one.
    return through_proc(
        fd, [&](const char* path) { return ::setxattr(path, name, value, size, 0) == 0 ? 0 : errno; });
}

int qx_xkpi_fd_remxattr(qx_xkpi_fd* fd, const char* name)
{
    if (fd == nullptr || name == nullptr)
        return EINVAL;
    return through_proc(fd, [&](const char* path) { return ::removexattr(path, name) == 0 ? 0 : errno; });
}

int qx_xkpi_fd_lstxattr(qx_xkpi_fd* fd, char* list, std::uint64_t size, std::uint64_t* length)
{
    if (fd == nullptr || length == nullptr)
        return EINVAL;
    // As with a single value, a `size` of 0 asks for the length needed. The list is a run of
    // null-terminated names.
    return through_proc(fd, [&](const char* path) {
        const ssize_t n = ::listxattr(path, list, size);
        if (n < 0)
            return errno;
        *length = static_cast<std::uint64_t>(n);
        return 0;
    });
}

int qx_xkpi_fd_fsync(qx_xkpi_fd* fd, bool data_only)
{
    if (fd == nullptr)
        return EINVAL;
    // A folder found by a lookup keeps a read descriptor, all that a
    // folder's sync needs (the pool syncs folders through their lookups).
    if (!fd->file || (fd->lookup_only && !S_ISDIR(fd->type)) || S_ISLNK(fd->type))
        return EBADF;
    // fdatasync leaves out metadata not needed to read the data back, such as the modification
    // time.
    const int rc = data_only ? ::fdatasync(fd->file->fd) : ::fsync(fd->file->fd);
    return rc == 0 ? 0 : errno;
}

int qx_xkpi_fd_flush(qx_xkpi_fd* fd)
{
    if (fd == nullptr)
        return EINVAL;
    if (!fd->file || fd->lookup_only)
        return 0; // nothing written through this descriptor
    // Closing a second open file of the same file lets the member report
    // what close(2) reports (network file systems write back here).
    const int copy = ::fcntl(fd->file->fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return errno;
    return ::close(copy) == 0 ? 0 : errno;
}

// The descriptor returned is still owned by `fd`: the caller must not close it or use it after
// `fd` is closed. -1 means that there is no regular file open for I/O.
int qx_xkpi_fd_open_file(const qx_xkpi_fd* fd)
{
    if (fd == nullptr || !fd->file || fd->lookup_only || !S_ISREG(fd->type))
        return -1;
    return fd->file->fd;
}

int qx_xkpi_fd_allocate(qx_xkpi_fd* fd, int mode, std::uint64_t offset, std::uint64_t length)
{
    const int file = qx_xkpi_fd_open_file(fd);
    if (file < 0)
        return EBADF;
    const int rc = ::fallocate(file, mode, static_cast<off_t>(offset), static_cast<off_t>(length));
    return rc == 0 ? 0 : errno;
}

// The lock is held from the check to the unlink, so a rename through this descriptor cannot change
// its place in between.
int qx_xkpi_fd_remove(qx_xkpi_fd* fd)
{
    if (fd == nullptr)
        return EINVAL;
    std::lock_guard guard(fd->lock);
    int error = check_place(fd);
    if (error != 0)
        return error;
    if (::unlinkat(fd->parent->fd, fd->name.c_str(), S_ISDIR(fd->type) ? AT_REMOVEDIR : 0) != 0)
        return errno;
    // Without a place, later calls that need the name answer ENOENT and qx_xkpi_fd_is_gone answers
    // 1. An open file is kept, so I/O on it goes on after the remove.
    fd->parent.reset();
    fd->name.clear();
    return 0;
}

namespace {

// Moves the object to `path` beneath `target` with renameat2's `flags`.
int move_to(qx_xkpi_fd* fd, qx_xkpi_fd* target, const char* path, unsigned int flags)
{
    if (fd == nullptr || target == nullptr || !target->file || !S_ISDIR(target->type))
        return EINVAL;
    std::string folder;
    std::string name;
    // A path of "a/b" gives folder "a" and name "b"; a bare "b" gives an empty folder, which
    // stands for `target` itself.
    int error = split_path(path, &folder, &name);
    if (error != 0)
        return error;
    std::shared_ptr<qx_xkpi_file> to;
    error = folder_beneath(target->file, folder, &to);
    if (error != 0)
        return error;
    std::lock_guard guard(fd->lock);
    error = check_place(fd);
    if (error != 0)
        return error;
    if (::renameat2(fd->parent->fd, fd->name.c_str(), to->fd, name.c_str(), flags) != 0) {
        error = errno;
        // Only an exclusive rename has a fallback. An exchange cannot be made up from plain
        // renames here, so its EINVAL goes back to the caller.
        if (error != EINVAL || flags != RENAME_NOREPLACE)
            return error;
        // A member without RENAME_NOREPLACE: look first, then rename.
        struct statx st {};
        error = stat_of(to->fd, name.c_str(), 0, &st);
        if (error == 0)
            return EEXIST;
        if (error != ENOENT)
            return error;
        if (::renameat(fd->parent->fd, fd->name.c_str(), to->fd, name.c_str()) != 0)
            return errno;
    }
    // The place changes only once the rename succeeded; after any failure the descriptor still
    // names the old one. In an exchange, just this descriptor follows: one open on the other
    // object is not updated here.
    fd->parent = std::move(to);
    fd->name = std::move(name);
    return 0;
}

} // namespace

int qx_xkpi_fd_rename(qx_xkpi_fd* fd, qx_xkpi_fd* target, const char* path, bool exclusive)
{
    return move_to(fd, target, path, exclusive ? RENAME_NOREPLACE : 0);
}

int qx_xkpi_fd_exchange(qx_xkpi_fd* fd, qx_xkpi_fd* target, const char* path)
{
    return move_to(fd, target, path, RENAME_EXCHANGE);
}

// Sets *gone to 1 when the object no longer stands at its recorded place, which includes a move
// made without this descriptor. It is meaningful only when 0 is returned.
int qx_xkpi_fd_is_gone(qx_xkpi_fd* fd, std::uint32_t* gone)
{
    if (fd == nullptr || gone == nullptr)
        return EINVAL;
    *gone = 0;
    // A name that still leads to the object proves it has a link; only the
    // root, which has no name, asks its open file for its link count.
    if (fd->file && fd->root) {
        struct statx st {};
        if (::statx(fd->file->fd, "", AT_EMPTY_PATH, STATX_NLINK, &st) != 0)
            return errno;
        if (st.stx_nlink == 0) {
            *gone = 1;
            return 0;
        }
    }
    // A root has no parent, so going on would wrongly report it as gone.
    if (fd->root)
        return 0;
    const Place p = place_of(fd);
    if (!p.parent) {
        *gone = 1;
        return 0;
    }
    struct statx st {};
    const int error = stat_of(p.parent->fd, p.name.c_str(), 0, &st);
    // Other errors, such as EIO, say nothing about the object: they are returned with *gone still
    // 0.
    if (error == ENOENT || error == ENOTDIR || (error == 0 && !same_object(fd, st))) {
        *gone = 1;
        return 0;
    }
    return error;
}
