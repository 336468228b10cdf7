// Descriptors: opening beneath a member's folders, duplicates and close.
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "cp/qx_xkpi_fd.h"
#include "xkpi_internal.h"

qx_xkpi_file::~qx_xkpi_file()
{
    if (fd >= 0)
        ::close(fd);
}

namespace xkpi {

int openat_beneath(int dirfd, const char* path, std::uint64_t flags, mode_t mode, int* out)
{
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = xkpi::make_descriptor(
            [&] { return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how)); });
        if (fd >= 0) {
            *out = fd;
            return 0;
        }
        if (errno != EAGAIN) // a rename raced the beneath check: look again
            return errno;
    }
    return EAGAIN;
}

int stat_of(int dirfd, const char* name, int flags, struct statx* st)
{
    if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, st) != 0)
        return errno;
    return 0;
}

void set_identity(qx_xkpi_fd* fd, const struct statx& st)
{
    fd->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    fd->ino = st.stx_ino;
    fd->type = st.stx_mode & S_IFMT;
}

bool same_object(const qx_xkpi_fd* fd, const struct statx& st)
{
    return fd->dev == makedev(st.stx_dev_major, st.stx_dev_minor) && fd->ino == st.stx_ino;
}

int split_path(const char* path, std::string* folder, std::string* name)
{
    if (path == nullptr || *path == '\0')
        return EINVAL;
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return EINVAL;
    folder->assign(slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash));
    name->assign(last);
    return 0;
}

int folder_beneath(const std::shared_ptr<qx_xkpi_file>& base, const std::string& folder,
                   std::shared_ptr<qx_xkpi_file>* out)
{
    if (folder.empty()) {
        *out = base;
        return 0;
    }
    int dirfd = -1;
    const int error = openat_beneath(base->fd, folder.c_str(), O_PATH | O_DIRECTORY, 0, &dirfd);
    if (error != 0)
        return error;
    *out = std::make_shared<qx_xkpi_file>(dirfd);
    return 0;
}

Place place_of(qx_xkpi_fd* fd)
{
    std::lock_guard guard(fd->lock);
    return Place{fd->parent, fd->name};
}

} // namespace xkpi

namespace {

using namespace xkpi;

// The flags a non-folder open passes on: the access asked and the flags of
// an open that the member must see.
constexpr int kPassedFlags = O_ACCMODE | O_TRUNC | O_APPEND | O_SYNC | O_DSYNC | O_DIRECT | O_NOATIME;

void reset(qx_xkpi_fd* fd)
{
    fd->file.reset();
    fd->parent.reset();
    fd->name.clear();
    fd->dev = 0;
    fd->ino = 0;
    fd->type = 0;
    fd->open_flags = 0;
    fd->root = false;
    fd->lookup_only = false;
    fd->listing_position = 0;
    fd->stream = 0;
    fd->seen_valid = false;
}

// Takes `object` into the descriptor, identified by `st` (its statx).
void adopt_known(qx_xkpi_fd* out, int object, const struct statx& st, int flags, bool lookup_only)
{
    set_identity(out, st);
    out->seen = st;
    out->seen_valid = true;
    out->lookup_only = lookup_only;
    out->open_flags = lookup_only ? 0 : flags;
    if (lookup_only && !S_ISDIR(st.stx_mode))
        ::close(object); // found and identified: no open file is kept
    else
        out->file = std::make_shared<qx_xkpi_file>(object);
}

int adopt(qx_xkpi_fd* out, int object, int flags, bool lookup_only)
{
    struct statx st {};
    if (::statx(object, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        const int error = errno;
        ::close(object);
        return error;
    }
    adopt_known(out, object, st, flags, lookup_only);
    return 0;
}

// Opens the existing `name` in `parent` as the descriptor asks.
int open_existing(int parent, const std::string& name, int flags, bool lookup_only, int* object)
{
    if (lookup_only) {
        int error = openat_beneath(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, object);
        if (error == ENOTDIR || error == ELOOP)
            error = openat_beneath(parent, name.c_str(), O_PATH | O_NOFOLLOW, 0, object);
        return error;
    }
    int error = openat_beneath(parent, name.c_str(), (flags & kPassedFlags) | O_NOFOLLOW, 0, object);
    if (error == EISDIR) // a folder asked for writing: folders are read only ever
        error = openat_beneath(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, object);
    else if (error == ELOOP) // the name is a link: the link itself
        error = openat_beneath(parent, name.c_str(), O_PATH | O_NOFOLLOW, 0, object);
    return error;
}

// Gives a new object its mode (exactly) and owner before anyone sees it used;
// `st` is what it got from the member (a umask of 0 and our own owner
// usually leave nothing to change). On success `st` is the object's statx.
int settle_new(int object, bool is_link, int parent, const std::string& name, const qx_xkpi_create& create,
               struct statx* st)
{
    if (::statx(object, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, st) != 0)
        return errno;
    bool changed = false;
    if (create.set_owner && (st->stx_uid != create.uid || st->stx_gid != create.gid)) {
        const int rc = is_link ? ::fchownat(parent, name.c_str(), create.uid, create.gid, AT_SYMLINK_NOFOLLOW)
                               : ::fchownat(object, "", create.uid, create.gid, AT_EMPTY_PATH);
        if (rc != 0)
            return errno;
        changed = true;
    }
    // A change of owner drops the set-ID bits: the mode goes on afterwards.
    if (!is_link && (changed || (st->stx_mode & 07777) != (create.mode & 07777))) {
        const std::string path = proc_path(object);
        if (::chmod(path.c_str(), create.mode & 07777) != 0)
            return errno;
        changed = true;
    }
    if (changed && ::statx(object, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, st) != 0)
        return errno;
    return 0;
}

// Makes (or, without O_EXCL, opens) the object; *made with its statx in `st`
// when this call made it.
int create_new(int parent, const std::string& name, int flags, const qx_xkpi_create& create, int* object,
               bool* made_here, struct statx* st)
{
    *made_here = false;
    const mode_t type = create.mode & S_IFMT;
    const bool exclusive = (flags & O_EXCL) != 0;
    int error = 0;
    bool made = false;
    if (type == S_IFREG || type == 0) {
        error = openat_beneath(parent, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | (flags & kPassedFlags),
                               create.mode & 07777, object);
        made = error == 0;
        if (error == EEXIST && !exclusive)
            return open_existing(parent, name, flags, false, object);
    } else if (type == S_IFDIR) {
        if (::mkdirat(parent, name.c_str(), create.mode & 07777) == 0)
            made = true;
        else if (errno != EEXIST || exclusive)
            return errno;
        error = openat_beneath(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, object);
    } else if (type == S_IFLNK) {
        if (create.link_target == nullptr)
            return EINVAL;
        if (::symlinkat(create.link_target, parent, name.c_str()) == 0)
            made = true;
        else if (errno != EEXIST || exclusive)
            return errno;
        error = openat_beneath(parent, name.c_str(), O_PATH | O_NOFOLLOW, 0, object);
    } else {
        return EINVAL;
    }
    if (error != 0 || !made)
        return error;
    error = settle_new(*object, type == S_IFLNK, parent, name, create, st);
    if (error != 0) { // an object we cannot finish is not left behind
        ::close(*object);
        ::unlinkat(parent, name.c_str(), type == S_IFDIR ? AT_REMOVEDIR : 0);
        return error;
    }
    *made_here = true;
    return 0;
}

// A file known by its parent and name, opened by that name and then checked
// to be the same object: one open instead of a path-only open and a reopen
// through /proc. Not for a truncating open, which must not touch another
// object first. O_NONBLOCK keeps a FIFO put in its place underneath from
// blocking the open; on a regular file it changes nothing.
int open_by_name(qx_xkpi_fd* fd, int flags, qx_xkpi_fd* out)
{
    const auto [parent, name] = place_of(fd);
    if (!parent)
        return ENOENT; // removed
    int object = -1;
    int error = openat_beneath(parent->fd, name.c_str(), (flags & kPassedFlags) | O_NOFOLLOW | O_NONBLOCK, 0,
                               &object);
    if (error == ELOOP || error == EISDIR || error == ENXIO)
        return ENOENT; // the name leads to another object now
    if (error != 0)
        return error;
    struct statx st {};
    if (::statx(object, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        error = errno;
    else if (!same_object(fd, st))
        error = ENOENT;
    if (error != 0) {
        ::close(object);
        return error;
    }
    std::lock_guard guard(fd->lock);
    reset(out);
    out->seen = st;
    out->seen_valid = true;
    out->dev = fd->dev;
    out->ino = fd->ino;
    out->type = fd->type;
    out->parent = std::move(parent);
    out->name = std::move(name);
    out->open_flags = flags;
    out->file = std::make_shared<qx_xkpi_file>(object);
    return 0;
}

} // namespace

std::string xkpi::proc_path(int object)
{
    return "/proc/self/fd/" + std::to_string(object);
}

int qx_xkpi_fd_open_root(const char* path, qx_xkpi_fd* out)
{
    if (path == nullptr || out == nullptr)
        return EINVAL;
    reset(out);
    const int object = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (object < 0)
        return errno;
    const int error = adopt(out, object, O_RDONLY, false);
    out->root = error == 0;
    return error;
}

int qx_xkpi_fd_open(qx_xkpi_fd* base, const char* path, int flags, const qx_xkpi_create* create,
                    bool lookup_only, qx_xkpi_fd* out)
{
    if (base == nullptr || out == nullptr)
        return EINVAL;
    if (!S_ISDIR(base->type) || !base->file)
        return ENOTDIR;
    std::string folder;
    std::string name;
    int error = split_path(path, &folder, &name);
    if (error != 0)
        return error;
    std::shared_ptr<qx_xkpi_file> parent;
    error = folder_beneath(base->file, folder, &parent);
    if (error != 0)
        return error;
    if (lookup_only && !(flags & O_CREAT)) {
        // A name in a folder already opened beneath the member: one statx
        // finds and identifies anything but a folder, which needs no open file.
        struct statx st {};
        error = stat_of(parent->fd, name.c_str(), 0, &st);
        if (error != 0)
            return error;
        if (!S_ISDIR(st.stx_mode)) {
            reset(out);
            set_identity(out, st);
            out->seen = st;
            out->seen_valid = true;
            out->lookup_only = true;
            out->parent = std::move(parent);
            out->name = std::move(name);
            return 0;
        }
    }
    int object = -1;
    bool made = false;
    struct statx st {};
    if (flags & O_CREAT) {
        const qx_xkpi_create plain{};
        error = create_new(parent->fd, name, flags, create ? *create : plain, &object, &made, &st);
    } else {
        error = open_existing(parent->fd, name, flags, lookup_only, &object);
    }
    if (error != 0)
        return error;
    reset(out);
    if (made) {
        adopt_known(out, object, st, flags & ~(O_CREAT | O_EXCL), lookup_only);
    } else {
        error = adopt(out, object, flags & ~(O_CREAT | O_EXCL), lookup_only);
        if (error != 0)
            return error;
    }
    out->parent = std::move(parent);
    out->name = std::move(name);
    return 0;
}

int qx_xkpi_fd_duplicate(qx_xkpi_fd* fd, int flags, bool lookup_only, qx_xkpi_fd* out)
{
    if (fd == nullptr || out == nullptr || fd == out || (flags & (O_CREAT | O_EXCL)))
        return EINVAL;
    if (!lookup_only && S_ISREG(fd->type) && !fd->file && !(flags & O_TRUNC))
        return open_by_name(fd, flags, out);
    int object = -1;
    bool temporary = false;
    int error = qx_xkpi_fd_object_file(fd, &object, &temporary);
    if (error != 0)
        return error;
    int copy = -1;
    if (lookup_only && !S_ISDIR(fd->type)) {
        // identified already: nothing to reopen
    } else {
        int reopen = O_PATH | O_NOFOLLOW;
        if (S_ISDIR(fd->type))
            reopen = O_RDONLY | O_DIRECTORY;
        else if (!S_ISLNK(fd->type))
            reopen = flags & kPassedFlags;
        const std::string path = proc_path(object);
        copy = xkpi::make_descriptor([&] { return ::open(path.c_str(), reopen | O_CLOEXEC); });
        if (copy < 0)
            error = errno;
    }
    if (temporary)
        ::close(object);
    if (error != 0)
        return error;
    std::lock_guard guard(fd->lock);
    reset(out);
    out->dev = fd->dev;
    out->ino = fd->ino;
    out->type = fd->type;
    out->root = fd->root;
    out->parent = fd->parent;
    out->name = fd->name;
    out->lookup_only = lookup_only;
    out->open_flags = lookup_only ? 0 : flags;
    if (copy >= 0)
        out->file = std::make_shared<qx_xkpi_file>(copy);
    return 0;
}

int qx_xkpi_fd_close(qx_xkpi_fd* fd)
{
    if (fd == nullptr)
        return EINVAL;
    int error = 0;
    if (fd->file && fd->file.use_count() == 1) {
        const int object = fd->file->fd;
        fd->file->fd = -1;
        if (::close(object) != 0)
            error = errno;
    }
    reset(fd);
    return error;
}

int qx_xkpi_fd_object_file(qx_xkpi_fd* fd, int* object, bool* temporary)
{
    *temporary = false;
    if (fd == nullptr)
        return EINVAL;
    if (fd->file) {
        *object = fd->file->fd;
        return 0;
    }
    const auto [parent, name] = place_of(fd);
    if (!parent)
        return ENOENT; // removed
    int found = -1;
    int error = openat_beneath(parent->fd, name.c_str(), O_PATH | O_NOFOLLOW, 0, &found);
    if (error != 0)
        return error;
    struct statx st {};
    if (::statx(found, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0)
        error = errno;
    else if (!same_object(fd, st))
        error = ENOENT; // the name leads to another object now
    if (error != 0) {
        ::close(found);
        return error;
    }
    *object = found;
    *temporary = true;
    return 0;
}
