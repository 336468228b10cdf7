// Extension "posix": the Linux attributes of an object that the sink
// interface's own records do not carry (mode, owner, group, link count,
// blocks, device, nanosecond times), their changes, and durability.
//
//   qx_cp_posix_sink* posix = nullptr;
//   qx_cp_get_extension(sink, QX_CP_EXTENSION_POSIX, (void**)&posix);  // freed by the caller
//   std::uint8_t record[QX_CP_POSIX_STAT_SIZE];
//   posix->get_stat(posix->context, volume, call, handle, record);
//   qx_cp_posix_stat st = qx_cp_posix_stat_decode(record);
//
// Results are qx_result: member errors as qx_errno_to_result gives them,
// QX_CODE_STALE when the object is gone. Extension flag 32.
//
// allocate and with_file reach the member's open file itself: fallocate(2)
// with its Linux mode bits, and a stream between that file and another
// descriptor (splice) without a copy through the caller's memory.
//
// Two call-context keys belong to it: key 300 carries a Linux creation
// record (create makes the object with that mode, exactly, and gives it that
// owner and group before it returns), and key 303 the Linux flags of an open
// (a u32 of O_TRUNC, O_APPEND, O_SYNC, O_DSYNC, O_DIRECT and O_NOATIME;
// other bits are ignored). Key 304 asks a create for the object it made,
// open (qx_cp_posix_created below); key 305 for the attributes an open or a
// create read of its object on the way (qx_cp_posix_seen); key 306 for the
// bytes a failing write put down before it failed (qx_cp_posix_written).
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_le.h"
#include "qx/qx_result.h"

#define QX_CP_EXTENSION_POSIX "posix"
inline constexpr std::uint8_t QX_CP_EXTENSION_FLAG_POSIX = 32;

// Call-context keys (key 300 is shared with the creation record of "mac").
inline constexpr std::uint32_t QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE = 300;
inline constexpr std::uint32_t QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_OPEN_FLAGS = 303;
inline constexpr std::uint32_t QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATED = 304;
inline constexpr std::uint32_t QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN = 305;
inline constexpr std::uint32_t QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_WRITTEN = 306;

// The value of key 304, kept by reference (copy flag 0): a create that makes
// the object opens it with `flags` (the sink's open flags; key 302 makes it
// lookup-only, key 303's flags apply) and writes its handle here, which the
// caller then owns and closes. The handle stays null when nothing was made
// (an existing name, a failure) or when the sink hands back no handle: the
// caller then opens the name as before. Saves the open and the lookup after
// every create.
struct qx_cp_posix_created {
    std::uint32_t flags = 0x1; // QX_CP_OPEN_READ
    qx_cp_handle handle{};
};

// The slot of key 304 in a call context; null when the key is absent.
inline qx_cp_posix_created* qx_cp_posix_created_of(qx_cp_context call)
{
    void* value = nullptr;
    std::uint64_t size = 0;
    if (call == nullptr ||
        qx_cp_context_get(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATED, &value, &size) == 0 ||
        size != sizeof(qx_cp_posix_created))
        return nullptr;
    return static_cast<qx_cp_posix_created*>(value);
}

// ---------------------------------------------------------------------------
// Attribute record, little-endian, 104 bytes:
//
//  off size field
//    0    4 mode (type and permission bits, as st_mode)
//    4    4 owner (uid)
//    8    4 group (gid)
//   12    4 link count
//   16    8 size in bytes
//   24    8 blocks of 512 bytes
//   32    8 device number of a device object (as dev_t)
//   40   16 access time: i64 seconds, u32 nanoseconds, u32 0
//   56   16 modification time
//   72   16 change time
//   88   16 creation time (0, 0 when the member does not keep one)
inline constexpr std::uint32_t QX_CP_POSIX_STAT_SIZE = 104;

struct qx_cp_posix_time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

struct qx_cp_posix_stat {
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t nlink = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t rdev = 0;
    qx_cp_posix_time access;
    qx_cp_posix_time modification;
    qx_cp_posix_time change;
    qx_cp_posix_time creation;
};

inline void qx_cp_posix_put_time(std::uint8_t* at, const qx_cp_posix_time& t)
{
    qx_put_le64(at, static_cast<std::uint64_t>(t.seconds));
    qx_put_le32(at + 8, t.nanoseconds);
    qx_put_le32(at + 12, 0);
}

inline qx_cp_posix_time qx_cp_posix_get_time(const std::uint8_t* at)
{
    return qx_cp_posix_time{static_cast<std::int64_t>(qx_get_le64(at)), qx_get_le32(at + 8)};
}

inline void qx_cp_posix_stat_encode(const qx_cp_posix_stat& st, std::uint8_t* record)
{
    qx_put_le32(record + 0, st.mode);
    qx_put_le32(record + 4, st.uid);
    qx_put_le32(record + 8, st.gid);
    qx_put_le32(record + 12, st.nlink);
    qx_put_le64(record + 16, st.size);
    qx_put_le64(record + 24, st.blocks);
    qx_put_le64(record + 32, st.rdev);
    qx_cp_posix_put_time(record + 40, st.access);
    qx_cp_posix_put_time(record + 56, st.modification);
    qx_cp_posix_put_time(record + 72, st.change);
    qx_cp_posix_put_time(record + 88, st.creation);
}

inline qx_cp_posix_stat qx_cp_posix_stat_decode(const std::uint8_t* record)
{
    qx_cp_posix_stat st;
    st.mode = qx_get_le32(record + 0);
    st.uid = qx_get_le32(record + 4);
    st.gid = qx_get_le32(record + 8);
    st.nlink = qx_get_le32(record + 12);
    st.size = qx_get_le64(record + 16);
    st.blocks = qx_get_le64(record + 24);
    st.rdev = qx_get_le64(record + 32);
    st.access = qx_cp_posix_get_time(record + 40);
    st.modification = qx_cp_posix_get_time(record + 56);
    st.change = qx_cp_posix_get_time(record + 72);
    st.creation = qx_cp_posix_get_time(record + 88);
    return st;
}

// The value of key 305, kept by reference: an open of one object, or a
// create that hands its object back (key 304), writes the attributes it read
// of that object anyway (as get_stat's record) and sets `filled`; it stays 0
// when the sink read none, and the caller asks get_stat. Only for calls that
// open one object on one member: a second open would write over the first.
struct qx_cp_posix_seen {
    std::uint32_t filled = 0;
    std::uint8_t record[QX_CP_POSIX_STAT_SIZE] = {};
};

inline qx_cp_posix_seen* qx_cp_posix_seen_of(qx_cp_context call)
{
    void* value = nullptr;
    std::uint64_t size = 0;
    if (call == nullptr ||
        qx_cp_context_get(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN, &value, &size) == 0 ||
        size != sizeof(qx_cp_posix_seen))
        return nullptr;
    return static_cast<qx_cp_posix_seen*>(value);
}

// The value of key 306 (the context keeps a copy of it: the caller reads it
// back with qx_cp_posix_written_of after the call): a write that fails after the
// member took the first part of the buffer writes here how many bytes from
// the offset on landed (a short write before ENOSPC), then answers the
// failure; it stays 0 when none did. Without the key a failed write says
// nothing of what landed, so its caller must write in pieces to know.
struct qx_cp_posix_written {
    std::uint64_t bytes = 0;
};

inline qx_cp_posix_written* qx_cp_posix_written_of(qx_cp_context call)
{
    void* value = nullptr;
    std::uint64_t size = 0;
    if (call == nullptr ||
        qx_cp_context_get(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_WRITTEN, &value, &size) == 0 ||
        size != sizeof(qx_cp_posix_written))
        return nullptr;
    return static_cast<qx_cp_posix_written*>(value);
}

// ---------------------------------------------------------------------------
// Creation record of key 300, little-endian, 12 bytes: u32 mode (type bits
// S_IFREG, S_IFDIR or S_IFLNK, or 0 to take the create's kind, and the
// permission bits), u32 owner, u32 group.
inline constexpr std::uint32_t QX_CP_POSIX_CREATE_SIZE = 12;

struct qx_cp_posix_create {
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

inline void qx_cp_posix_create_encode(const qx_cp_posix_create& c, std::uint8_t* record)
{
    qx_put_le32(record + 0, c.mode);
    qx_put_le32(record + 4, c.uid);
    qx_put_le32(record + 8, c.gid);
}

inline qx_cp_posix_create qx_cp_posix_create_decode(const std::uint8_t* record)
{
    return qx_cp_posix_create{qx_get_le32(record + 0), qx_get_le32(record + 4), qx_get_le32(record + 8)};
}

// ---------------------------------------------------------------------------
// set_stat: which fields of the record apply.
inline constexpr std::uint32_t QX_CP_POSIX_SET_MODE = 0x01;
inline constexpr std::uint32_t QX_CP_POSIX_SET_UID = 0x02;
inline constexpr std::uint32_t QX_CP_POSIX_SET_GID = 0x04;
inline constexpr std::uint32_t QX_CP_POSIX_SET_SIZE = 0x08;
inline constexpr std::uint32_t QX_CP_POSIX_SET_ATIME = 0x10;
inline constexpr std::uint32_t QX_CP_POSIX_SET_MTIME = 0x20;
inline constexpr std::uint32_t QX_CP_POSIX_SET_ATIME_NOW = 0x40; // the member's clock, not the record
inline constexpr std::uint32_t QX_CP_POSIX_SET_MTIME_NOW = 0x80;

// sync: how.
inline constexpr std::uint32_t QX_CP_POSIX_SYNC_FILE = 0; // fsync
inline constexpr std::uint32_t QX_CP_POSIX_SYNC_DATA = 1; // fdatasync
inline constexpr std::uint32_t QX_CP_POSIX_FLUSH = 2;     // close(2) of the open file: its error is reported

// The table get_extension("posix") allocates for the caller.
struct qx_cp_posix_sink {
    void* context;
    // `record` receives QX_CP_POSIX_STAT_SIZE bytes.
    qx_result (*get_stat)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle,
                          std::uint8_t* record);
    // Owner and group change together (one chown); then mode, size, times.
    qx_result (*set_stat)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle,
                          std::uint32_t valid, const std::uint8_t* record);
    qx_result (*sync)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle,
                      std::uint32_t how);
    // The volume's file slots (statfs's f_files) and how many are free
    // (f_ffree); a pool answers the sums over its members.
    qx_result (*get_file_counts)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint64_t* files, std::uint64_t* free_files);
    // fallocate(2) on the member's open file: `mode` as Linux has it; the
    // member's own refusal (EOPNOTSUPP, EBADF for a file not open to write).
    qx_result (*allocate)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle,
                          std::uint32_t mode, std::uint64_t offset, std::uint64_t length);
    // Runs `use` with the descriptor of the member's open file behind
    // `handle`, which stays that file's until `use` returns; `use` answers an
    // errno (0 success), which comes back as the result (ENOSPC counts as the
    // member full). A handle without an open file: EBADF.
    qx_result (*with_file)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle,
                           int (*use)(void* cookie, int fd), void* cookie);
    // The type (statfs's f_type) of the file system the object behind
    // `handle` is on: a member answers its root's, read once when it was
    // added, for an object on the root's own device, and asks its open file
    // for any other (a folder may be another mount). Neither: EBADF.
    qx_result (*file_system_type)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                  qx_cp_handle handle, std::uint64_t* type);
    // The member object behind `handle` (a pool's: its first copy's): a
    // device and an inode number, as the member found them when the handle
    // was opened, with no member call; two handles on one object answer the
    // same, handles on two objects that live side by side never do.
    qx_result (*identity)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle,
                          std::uint64_t* device, std::uint64_t* inode);
};
static_assert(sizeof(qx_cp_posix_sink) == 9 * sizeof(void*), "context and 8 slots");
