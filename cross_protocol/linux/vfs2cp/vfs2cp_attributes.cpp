// Attributes of a node: read and written through the member's Linux
// attributes ("posix") when the mount has them, else through the sink's own
// attribute record.
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "cp/object_id_map.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp/qx_vfs2cp_node.h"

namespace {

// Fills a struct stat for a node and applies requested changes to the object behind a sink handle.
// If the mount has a posix interface, fixed-size stat records are fetched, decoded and encoded
// through it. Otherwise the sink's own record supplies type, size and times, while mode, link
// count and owner are made up here. Both read routes rely on the public entry clearing the struct
// first, and leave the inode number and block size for it to add once they succeed. Sink results
// leave as errno values, with 0 for success.
constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// Staleness is tested before the general mapping so that it comes out as ESTALE. The EIO fallback
// matters because callers read 0 as success: a failed result without an errno of its own must not
// turn into one.
int errno_of(qx_result r)
{
    if (qx_is_code(r, QX_CODE_STALE))
        return ESTALE;
    const int e = qx_result_to_errno(r);
    return e != 0 ? e : EIO;
}

// Integer division drops the remainder, so adding unit - 1 first lifts a partial unit to a whole
// one: with a unit of 4096, 5000 becomes 8192, 4096 stays 4096 and 0 stays 0. The unit must not be
// zero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

timespec to_timespec(const qx_cp_posix_time& t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.seconds);
    ts.tv_nsec = static_cast<long>(t.nanoseconds);
    return ts;
}

qx_cp_posix_time from_timespec(const timespec& ts)
{
    return qx_cp_posix_time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Writes just the fields the record carries. Inode number and block size are left to the callers,
// which know the object id and the mount options.
void stat_of_record(const std::uint8_t* record, struct stat* st)
{
    const qx_cp_posix_stat ps = qx_cp_posix_stat_decode(record);
    st->st_mode = ps.mode;
    st->st_uid = ps.uid;
    st->st_gid = ps.gid;
    st->st_nlink = ps.nlink;
    st->st_size = static_cast<off_t>(ps.size);
    st->st_blocks = static_cast<blkcnt_t>(ps.blocks);
    st->st_rdev = static_cast<dev_t>(ps.rdev);
    st->st_atim = to_timespec(ps.access);
    st->st_mtim = to_timespec(ps.modification);
    st->st_ctim = to_timespec(ps.change);
}

int get_posix(qx_vfs2cp_mount_data* mount, struct stat* st, qx_cp_handle handle)
{
    std::uint8_t record[QX_CP_POSIX_STAT_SIZE];
    qx_result r = mount->posix->get_stat(mount->posix->context, mount->volume, nullptr, handle, record);
    if (qx_failed(r)) {
        // A stale handle is logged at debug level, other failures as errors; the caller gets an
        // errno in both cases.
        QX_LOG(kLog, qx_is_code(r, QX_CODE_STALE) ? QX_LOG_DEBUG : QX_LOG_ERROR,
               "Failed to get object attributes. Result is %_r (%_z)", &r, &r);
        return errno_of(r);
    }
    stat_of_record(record, st);
    return 0;
}

// Builds the attributes from the sink's record, for mounts without posix. The record's times are
// whole seconds, so the nanosecond parts keep the zeros of the caller's memset.
int get_plain(qx_vfs2cp_mount_data* mount, std::uint64_t object_id, struct stat* st, qx_cp_handle handle,
              const qx_vfs2cp_caller& caller)
{
    qx_cp_attr* record = nullptr;
    qx_result r = qx_cp_get_attr(mount->sink, mount->volume, nullptr, &record, handle);
    if (qx_failed(r)) {
        QX_LOG(kLog, qx_is_code(r, QX_CODE_STALE) ? QX_LOG_DEBUG : QX_LOG_ERROR,
               "Failed to get object attributes. Result is %_r (%_z)", &r, &r);
        return errno_of(r);
    }
    qx_cp_attr_info info{};
    std::uint64_t record_size = 0;
    r = qx_cp_attr_decode(record, record->record_size, &info, &record_size);
    // Released before the decode result is looked at, so that both outcomes free it; from here on
    // only info is used.
    qx_memory_deallocate(record);
    if (qx_failed(r))
        return EIO;
    const std::uint64_t block = mount->options.block_size;
    switch (info.object_type) {
    case QX_CP_OBJECT_FOLDER:
        st->st_mode = S_IFDIR | 0777;
        st->st_nlink = 2;
        st->st_size = 0;
        // st_blocks counts units of 512 bytes whatever the block size: a folder is shown as one
        // block, so 4096 gives 8.
        st->st_blocks = static_cast<blkcnt_t>(block / 512);
        break;
    case QX_CP_OBJECT_SYMLINK:
    case QX_CP_OBJECT_FILE:
        st->st_mode = (info.object_type == QX_CP_OBJECT_FILE ? S_IFREG | 0666 : S_IFLNK | 0777);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(info.data_size);
        // Space is reported in whole blocks: 5000 bytes with 4096-byte blocks round up to 8192,
        // which is 16 units of 512.
        st->st_blocks = static_cast<blkcnt_t>(round_up(info.data_size, block) / 512);
        break;
    default:
        // An object type not handled above still succeeds, with mode 0 and the zero link count and
        // size left from the memset.
        st->st_mode = 0;
        break;
    }
    // The record names no owner, so the object appears to belong to whoever asks: two callers can
    // see different owners for one object.
    st->st_uid = caller.uid;
    st->st_gid = caller.gid;
    st->st_atim.tv_sec = info.access_time;
    st->st_mtim.tv_sec = info.modification_time;
    st->st_ctim.tv_sec = info.change_time;
    // The root's recorded change time is replaced by the current time, so on this route it moves
    // forward with the clock even when nothing was changed.
    if (object_id == QX_OBJECT_ID_ROOT)
        clock_gettime(CLOCK_REALTIME, &st->st_ctim);
    return 0;
}

} // namespace

int qx_vfs2cp_get_vnode_attributes(qx_vfs2cp_mount_data* mount, std::uint64_t object_id, struct stat* st,
                                   qx_cp_handle handle, const qx_vfs2cp_caller& caller)
{
    std::memset(st, 0, sizeof *st);
    const int error = mount->posix != nullptr ? get_posix(mount, st, handle)
                                              : get_plain(mount, object_id, st, handle, caller);
    if (error != 0)
        return error;
    st->st_ino = static_cast<ino_t>(object_id);
    st->st_blksize = static_cast<blksize_t>(mount->options.block_size);
    return 0;
}

// For a caller that already holds an encoded posix stat record: the result has the same shape as
// the posix route above, without another call to the member.
void qx_vfs2cp_vnode_attributes_of_record(qx_vfs2cp_mount_data* mount, std::uint64_t object_id,
                                          const std::uint8_t* record, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    stat_of_record(record, st);
    st->st_ino = static_cast<ino_t>(object_id);
    st->st_blksize = static_cast<blksize_t>(mount->options.block_size);
}

// Translates the FUSE to_set bits into the mask of whichever interface the mount has. With posix,
// "now" is passed on as a flag for the member to resolve; without it, the time is taken from this
// machine's clock.
int qx_vfs2cp_set_vnode_attributes(qx_vfs2cp_mount_data* mount, const struct stat* values, int to_set,
                                   qx_cp_handle handle)
{
    if (mount->posix != nullptr) {
        qx_cp_posix_stat ps;
        std::uint32_t valid = 0;
        if (to_set & FUSE_SET_ATTR_MODE) {
            valid |= QX_CP_POSIX_SET_MODE;
            ps.mode = values->st_mode;
        }
        if (to_set & FUSE_SET_ATTR_UID) {
            valid |= QX_CP_POSIX_SET_UID;
            ps.uid = values->st_uid;
        }
        if (to_set & FUSE_SET_ATTR_GID) {
            valid |= QX_CP_POSIX_SET_GID;
            ps.gid = values->st_gid;
        }
        if (to_set & FUSE_SET_ATTR_SIZE) {
            valid |= QX_CP_POSIX_SET_SIZE;
            ps.size = static_cast<std::uint64_t>(values->st_size);
        }
        // "Now" wins over an explicit time: if both bits are set, only the NOW flag is passed on
        // and st_atim is ignored. The modification time below follows the same rule.
        if (to_set & FUSE_SET_ATTR_ATIME_NOW)
            valid |= QX_CP_POSIX_SET_ATIME_NOW;
        else if (to_set & FUSE_SET_ATTR_ATIME) {
            valid |= QX_CP_POSIX_SET_ATIME;
            ps.access = from_timespec(values->st_atim);
        }
        if (to_set & FUSE_SET_ATTR_MTIME_NOW)
            valid |= QX_CP_POSIX_SET_MTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_MTIME) {
            valid |= QX_CP_POSIX_SET_MTIME;
            ps.modification = from_timespec(values->st_mtim);
        }
        // A request with none of the bits handled above is a success and makes no call to the
        // member.
        if (valid == 0)
            return 0;
        std::uint8_t record[QX_CP_POSIX_STAT_SIZE];
        qx_cp_posix_stat_encode(ps, record);
        qx_result r =
            mount->posix->set_stat(mount->posix->context, mount->volume, nullptr, handle, valid, record);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "Failed to set object attributes. Result is %_r (%_z)", &r, &r);
            return errno_of(r);
        }
        return 0;
    }

    // The sink's record carries no mode, owner or group: refuse rather than
    // answer a change that never happens.
    if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
        return EOPNOTSUPP;
    // The refusal above comes before any change, so a request for both a new size and a new mode
    // leaves the size alone too.
    qx_cp_attr_info info{};
    std::uint32_t mask = 0;
    // Read once, so that access and modification times both set to "now" come out equal.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    if (to_set & FUSE_SET_ATTR_SIZE) {
        mask |= QX_CP_ATTR_SET_DATA_SIZE;
        info.data_size = static_cast<std::uint64_t>(values->st_size);
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        mask |= QX_CP_ATTR_SET_ACCESS_TIME;
        info.access_time =
            (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : static_cast<std::uint32_t>(values->st_atim.tv_sec);
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        mask |= QX_CP_ATTR_SET_MODIFICATION_TIME;
        info.modification_time =
            (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : static_cast<std::uint32_t>(values->st_mtim.tv_sec);
    }
    if (mask == 0)
        return 0;
    qx_cp_attr* record = nullptr;
    qx_result r = qx_cp_attr_allocate(&info, false, &record);
    if (qx_failed(r))
        return ENOMEM;
    r = qx_cp_set_attr(mount->sink, mount->volume, nullptr, mask, record, handle);
    qx_memory_deallocate(record);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to set object attributes. Result is %_r (%_z)", &r, &r);
        return errno_of(r);
    }
    return 0;
}
