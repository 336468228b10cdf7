// Descriptors over member volumes: an object of a member as the member sink
// holds it, by its parent folder and name, so it can be reopened, renamed or
// removed where it lives now.
//
// Every name is resolved beneath the descriptor it is given relative to
// (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS): "..", absolute and
// relative links and /proc links never lead out of a member; a link as the
// last component is the link itself.
//
// A lookup-only descriptor of anything but a folder holds no open file: only
// its parent (shared), its name and its identity (device and inode). Each
// use resolves the name again; when the name is gone or names another
// object the answer is ENOENT. Folders and opened objects hold one open file,
// which the descriptors below a folder share as their parent.
//
// Functions answer errno values (0 success). They run on any thread; a
// descriptor's remove, rename and folder reads are serialised by its lock.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qx/qx_uio.h"

// An open file shared by a folder's descriptor and its children.
struct qx_xkpi_file {
    int fd = -1;
    explicit qx_xkpi_file(int f) : fd(f) {}
    ~qx_xkpi_file();
    qx_xkpi_file(const qx_xkpi_file&) = delete;
    qx_xkpi_file& operator=(const qx_xkpi_file&) = delete;
};

struct qx_xkpi_fd {
    std::mutex lock;
    std::shared_ptr<qx_xkpi_file> file;   // own open file; null for a lookup-only non-folder
    std::shared_ptr<qx_xkpi_file> parent; // null for a member's root, or once removed
    std::string name;                     // in the parent; empty for a root
    dev_t dev = 0;                        // identity
    ino_t ino = 0;
    mode_t type = 0;    // S_IFMT bits
    int open_flags = 0; // as opened; 0 for lookup-only
    bool root = false;
    bool lookup_only = false;
    std::uint64_t listing_position = 0; // getdents64 d_off of the last entry handed out
    std::uint32_t stream = 0;           // always 0: Linux has no named streams
    // The statx (basic fields and birth time) the open or create that made
    // this descriptor read of its object, for that call's caller only: the
    // member sink hands it on and clears it before the call returns.
    bool seen_valid = false;
    struct statx seen {};
};

// Creation of a new object (open with O_CREAT): its type and mode
// (S_IFREG, S_IFDIR or S_IFLNK and the permission bits, applied exactly,
// not through the umask) and, when set, its owner and group.
struct qx_xkpi_create {
    mode_t mode = S_IFREG | 0644;
    bool set_owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const char* link_target = nullptr; // S_IFLNK
};

// The member's root folder at `path` (a mount point), opened for the
// descriptor's life so the mount stays busy.
int qx_xkpi_fd_open_root(const char* path, qx_xkpi_fd* out);

// Opens or creates `path` ("a/b/c", relative) beneath `base`. `flags`: the
// access asked (O_RDONLY, O_WRONLY, O_RDWR) plus O_TRUNC, O_APPEND, O_SYNC,
// O_DSYNC, O_DIRECT, O_NOATIME; with O_CREAT the object of `create` is made
// (O_EXCL: EEXIST when the name exists; without it an existing object is
// opened). Folders are always opened for reading; links only ever as links.
int qx_xkpi_fd_open(qx_xkpi_fd* base, const char* path, int flags, const qx_xkpi_create* create,
                    bool lookup_only, qx_xkpi_fd* out);

// A second descriptor on the same object with the access asked (the open
// file is reopened through /proc/self/fd). O_CREAT or O_EXCL: EINVAL.
int qx_xkpi_fd_duplicate(qx_xkpi_fd* fd, int flags, bool lookup_only, qx_xkpi_fd* out);

// Releases what the descriptor holds; answers close(2)'s error when this
// was the last holder of its open file.
int qx_xkpi_fd_close(qx_xkpi_fd* fd);

// Runs `use` with an open file of the object: its own, or a path-only one
// made for the call after checking the name still names this object.
template <typename Use> int qx_xkpi_fd_with_file(qx_xkpi_fd* fd, Use&& use);
int qx_xkpi_fd_object_file(qx_xkpi_fd* fd, int* object, bool* temporary);

// statx of the object (basic fields and birth time).
int qx_xkpi_fd_getattr(qx_xkpi_fd* fd, struct statx* st);

// Transfers at most `most` bytes between the request at its position and
// the file at `offset`; the request moves on by the bytes moved (*done).
int qx_xkpi_fd_io(qx_xkpi_fd* fd, qx_uio* uio, std::uint64_t offset, bool write, std::uint64_t most,
                  std::uint64_t* done);

// Folder read: getdents64 records from the listing `offset` into the buffer.
// *used bytes were filled; 0 with success is the folder's end.
int qx_xkpi_fd_readdir(qx_xkpi_fd* fd, void* buffer, std::uint64_t size, std::uint64_t offset,
                       std::uint64_t* used);

// A link's text (at most 4095 bytes, no NUL added).
int qx_xkpi_fd_readlink(qx_xkpi_fd* fd, char* buffer, std::uint64_t size, std::uint64_t* length);

// Attribute changes. set_times takes utimensat's two values (UTIME_OMIT and
// UTIME_NOW allowed); set_owner takes (uid_t)-1 / (gid_t)-1 for no change.
int qx_xkpi_fd_set_size(qx_xkpi_fd* fd, std::uint64_t size);
int qx_xkpi_fd_set_times(qx_xkpi_fd* fd, const struct timespec times[2]);
int qx_xkpi_fd_set_mode(qx_xkpi_fd* fd, mode_t mode);
int qx_xkpi_fd_set_owner(qx_xkpi_fd* fd, uid_t uid, gid_t gid);

// Extended attributes through the object's /proc/self/fd path. Sizes as
// getxattr(2) and listxattr(2) answer them (size 0 asks for the size).
int qx_xkpi_fd_getxattr(qx_xkpi_fd* fd, const char* name, void* value, std::uint64_t size,
                        std::uint64_t* length);
int qx_xkpi_fd_setxattr(qx_xkpi_fd* fd, const char* name, const void* value, std::uint64_t size);
int qx_xkpi_fd_remxattr(qx_xkpi_fd* fd, const char* name);
int qx_xkpi_fd_lstxattr(qx_xkpi_fd* fd, char* list, std::uint64_t size, std::uint64_t* length);

// Durability: fsync, fdatasync, or a close of a second open file (so the
// member's close error is seen).
int qx_xkpi_fd_fsync(qx_xkpi_fd* fd, bool data_only);
int qx_xkpi_fd_flush(qx_xkpi_fd* fd);

// The open file of an opened (not lookup-only) file's descriptor, or -1.
int qx_xkpi_fd_open_file(const qx_xkpi_fd* fd);
// fallocate(2) of an opened file (`mode` as Linux has it); EBADF without one.
int qx_xkpi_fd_allocate(qx_xkpi_fd* fd, int mode, std::uint64_t offset, std::uint64_t length);

// Removes the object when its parent and name still name it (else ENOENT,
// nothing changed); the root answers EBUSY. The descriptor then has no
// parent and name.
int qx_xkpi_fd_remove(qx_xkpi_fd* fd);

// Moves the object to `path` beneath `target` (a folder descriptor), after
// the same check as remove; `exclusive` refuses an existing target (EEXIST).
int qx_xkpi_fd_rename(qx_xkpi_fd* fd, qx_xkpi_fd* target, const char* path, bool exclusive);
// Swaps the object and the one at `path` beneath `target` in one step
// (renameat2 RENAME_EXCHANGE, both on this member); the descriptor follows
// its object. ENOENT when either is missing.
int qx_xkpi_fd_exchange(qx_xkpi_fd* fd, qx_xkpi_fd* target, const char* path);

// 1 when the object's parent and name no longer lead to it (or it has no
// links left), 0 when they do; a failure to tell leaves *gone 0 and answers
// the error.
int qx_xkpi_fd_is_gone(qx_xkpi_fd* fd, std::uint32_t* gone);

// ---------------------------------------------------------------------------
template <typename Use> int qx_xkpi_fd_with_file(qx_xkpi_fd* fd, Use&& use)
{
    int object = -1;
    bool temporary = false;
    int error = qx_xkpi_fd_object_file(fd, &object, &temporary);
    if (error != 0)
        return error;
    error = use(object);
    if (temporary)
        ::close(object);
    return error;
}
