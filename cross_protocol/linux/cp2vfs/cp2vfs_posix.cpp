// Extension "posix" of the member sink: real modes, owners, nanosecond times
// and durability of member objects.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <new>

#include "cp/qx_cp_posix.h"
#include "cp2vfs_sink.h"
#include "qx/qx_memory.h"

namespace talvek::cp2vfs {

namespace {

// Answers the "posix" calls on member objects. An entry turns its handle back into a descriptor or
// a volume record, checks the pointers it was given and asks the descriptor layer, or the system
// itself, for the work. Error values are errno numbers throughout: those met on an object go
// through gone_or, so the caller can tell a vanished object from a failing one. get_stat and
// hand_on_seen both build their records with posix_record_of, so a fresh statx and one kept from
// an open look the same. Callers reach the entries through the table that allocate_posix_table
// builds.
qx_cp_posix_time time_of(const statx_timestamp& t)
{
    return qx_cp_posix_time{t.tv_sec, t.tv_nsec};
}

qx_result get_stat(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle, std::uint8_t* record)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    struct statx st {};
    // A lookup-only descriptor resolves its name again here, so a name that is gone or now leads
    // to another object gives ENOENT rather than a stranger's attributes.
    const int error = qx_xkpi_fd_getattr(fd, &st);
    if (error != 0)
        return gone_or(fd, error);
    posix_record_of(st, record);
    return qx_success();
}

} // namespace

void posix_record_of(const struct statx& st, std::uint8_t* record)
{
    qx_cp_posix_stat out;
    // The mode carries the file type bits as well as the permissions: a regular file with
    // rw-r--r-- gives 0100644.
    out.mode = st.stx_mode;
    out.uid = st.stx_uid;
    out.gid = st.stx_gid;
    out.nlink = st.stx_nlink;
    out.size = st.stx_size;
    out.blocks = st.stx_blocks;
    // statx splits the device number in two; makedev joins the halves into one dev_t, so major 8
    // and minor 1 become 0x801.
    out.rdev = makedev(st.stx_rdev_major, st.stx_rdev_minor);
    out.access = time_of(st.stx_atime);
    out.modification = time_of(st.stx_mtime);
    out.change = time_of(st.stx_ctime);
    // Not every file system keeps a birth time. Without this bit stx_btime means nothing, and
    // out.creation stays as the record was constructed.
    if (st.stx_mask & STATX_BTIME)
        out.creation = time_of(st.stx_btime);
    qx_cp_posix_stat_encode(out, record);
}

void hand_on_seen(qx_xkpi_fd* fd, qx_cp_context call)
{
    qx_cp_posix_seen* seen = qx_cp_posix_seen_of(call);
    // Needs both a caller who asked and a statx left by the open or create. Otherwise the caller's
    // record and its filled mark are not touched.
    if (seen != nullptr && fd->seen_valid) {
        posix_record_of(fd->seen, seen->record);
        seen->filled = 1;
    }
    // Forgotten even when nobody asked, so that a later call cannot pass off attributes from the
    // time of the open as current ones.
    fd->seen_valid = false;
}

namespace {

// Applies only the fields picked in `valid`, in the order owner, mode, size, times, and stops at
// the first error. Nothing is rolled back: when the size fails, a new owner and mode stay in
// place.
qx_result set_stat(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle, std::uint32_t valid,
                   const std::uint8_t* record)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_cp_posix_stat st = qx_cp_posix_stat_decode(record);
    int error = 0;
    // Owner first: a change of owner clears set-id bits that a mode set here restores.
    if (valid & (QX_CP_POSIX_SET_UID | QX_CP_POSIX_SET_GID))
        error = qx_xkpi_fd_set_owner(fd, (valid & QX_CP_POSIX_SET_UID) ? st.uid : static_cast<uid_t>(-1),
                                     (valid & QX_CP_POSIX_SET_GID) ? st.gid : static_cast<gid_t>(-1));
    if (error == 0 && (valid & QX_CP_POSIX_SET_MODE))
        error = qx_xkpi_fd_set_mode(fd, st.mode);
    // The size must come before the times, because a change of size makes the kernel update the
    // modification time and would overwrite one set here.
    if (error == 0 && (valid & QX_CP_POSIX_SET_SIZE))
        error = qx_xkpi_fd_set_size(fd, st.size);
    const std::uint32_t time_bits =
        QX_CP_POSIX_SET_ATIME | QX_CP_POSIX_SET_MTIME | QX_CP_POSIX_SET_ATIME_NOW | QX_CP_POSIX_SET_MTIME_NOW;
    if (error == 0 && (valid & time_bits)) {
        // Both slots start as "leave alone". With only QX_CP_POSIX_SET_MTIME and a time of 5 s 7
        // ns, the call gets {0, UTIME_OMIT} and {5, 7}, and the access time is kept.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        // The NOW bit wins when both bits of a time are set; the record's value is then ignored.
        if (valid & QX_CP_POSIX_SET_ATIME_NOW)
            times[0].tv_nsec = UTIME_NOW;
        else if (valid & QX_CP_POSIX_SET_ATIME)
            times[0] = {static_cast<time_t>(st.access.seconds), static_cast<long>(st.access.nanoseconds)};
        if (valid & QX_CP_POSIX_SET_MTIME_NOW)
            times[1].tv_nsec = UTIME_NOW;
        else if (valid & QX_CP_POSIX_SET_MTIME)
            times[1] = {static_cast<time_t>(st.modification.seconds),
                        static_cast<long>(st.modification.nanoseconds)};
        error = qx_xkpi_fd_set_times(fd, times);
    }
    return error == 0 ? qx_success() : gone_or(fd, error);
}

qx_result sync(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle, std::uint32_t how)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int error = 0;
    switch (how) {
    case QX_CP_POSIX_SYNC_FILE:
    case QX_CP_POSIX_SYNC_DATA:
        // The comparison is the data_only argument: false runs fsync, true runs fdatasync, which
        // may leave out metadata that reading the data back does not need.
        error = qx_xkpi_fd_fsync(fd, how == QX_CP_POSIX_SYNC_DATA);
        break;
    case QX_CP_POSIX_FLUSH:
        // Closes a second open file of the object to bring out the member's close error; the
        // descriptor itself stays open.
        error = qx_xkpi_fd_flush(fd);
        break;
    default:
        return qx_error(QX_CODE_OUT_OF_RANGE);
    }
    return error == 0 ? qx_success() : gone_or(fd, error);
}

qx_result get_file_counts(void*, qx_cp_volume_handle volume, qx_cp_context, std::uint64_t* files,
                          std::uint64_t* free_files)
{
    MemberVolume* member = volume_of(volume);
    if (member == nullptr || files == nullptr || free_files == nullptr || !member->root.file)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    struct statvfs st {};
    // The counts are those of the whole file system the member's root is on, not of the folder. No
    // object handle is involved, so the error is passed on without gone_or.
    if (::fstatvfs(member->root.file->fd, &st) != 0)
        return qx_errno_to_result(errno);
    *files = st.f_files;
    *free_files = st.f_ffree;
    return qx_success();
}

qx_result allocate(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle, std::uint32_t mode,
                   std::uint64_t offset, std::uint64_t length)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // `mode` goes on as fallocate's own flags: 0 reserves the range and grows the file when the
    // range ends past its size. A lookup-only descriptor has no open file and gets EBADF.
    const int error = qx_xkpi_fd_allocate(fd, static_cast<int>(mode), offset, length);
    return error == 0 ? qx_success() : gone_or(fd, error);
}

// Lends the descriptor's open file to `use` for the length of the call. The descriptor still owns
// it, so `use` must not close it.
qx_result with_file(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle,
                    int (*use)(void* cookie, int fd), void* cookie)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || use == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const int file = qx_xkpi_fd_open_file(fd);
    if (file < 0)
        return qx_errno_to_result(EBADF);
    // `use` must answer 0 or an errno value, not -1, since its answer is translated like any other
    // member error.
    const int error = use(cookie, file);
    return error == 0 ? qx_success() : gone_or(fd, error);
}

qx_result file_system_type(void*, qx_cp_volume_handle volume, qx_cp_context, qx_cp_handle handle,
                           std::uint64_t* type)
{
    MemberVolume* member = volume_of(volume);
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (member == nullptr || fd == nullptr || type == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The root is held open, so no other file system can take its device
    // number while the member is added (an overlay whose layers are on the
    // root's file system shows that device for its files, whose I/O is the
    // root file system's).
    if (member->root_type != 0 && fd->dev == member->root.dev) {
        *type = member->root_type;
        return qx_success();
    }
    // Reached when the object is on another device or the root's type is not known. Now the
    // object's own open file must be asked, which a lookup-only handle does not have.
    const int file = qx_xkpi_fd_open_file(fd);
    if (file < 0)
        return qx_errno_to_result(EBADF);
    struct statfs st {};
    if (::fstatfs(file, &st) != 0)
        return gone_or(fd, errno);
    *type = static_cast<std::uint64_t>(st.f_type);
    return qx_success();
}

// Answers from the numbers kept in the descriptor, without a system call. Success therefore does
// not prove that the object still exists.
qx_result identity(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle, std::uint64_t* device,
                   std::uint64_t* inode)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || device == nullptr || inode == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *device = static_cast<std::uint64_t>(fd->dev);
    *inode = static_cast<std::uint64_t>(fd->ino);
    return qx_success();
}

} // namespace

// Builds the table with placement new in a block from qx_memory_allocate, so it must not be
// released with delete. The entries are matched by position: their order here has to follow the
// members of qx_cp_posix_sink.
qx_result allocate_posix_table(void** table)
{
    void* block = nullptr;
    const qx_result r = qx_memory_allocate(&block, sizeof(qx_cp_posix_sink));
    if (qx_failed(r))
        return r;
    *table = new (block) qx_cp_posix_sink{nullptr,  get_stat,  set_stat,         sync,    get_file_counts,
                                          allocate, with_file, file_system_type, identity};
    return qx_success();
}

} // namespace talvek::cp2vfs
