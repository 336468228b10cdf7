// Folder listings of the member sink: getdents64 from the listing position,
// then one statx per entry, or none where the caller reads names and types
// alone and the folder read gave the entry's type.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "cp/qx_xkpi_uio.h"
#include "cp2vfs_sink.h"
#include "qx/qx_memory.h"

namespace talvek::cp2vfs {

namespace {

constexpr std::uint64_t kReadLeast = 4096;
constexpr std::uint64_t kReadMost = 64 * 1024;
// Records are sized up front for the wanted count (the record and a short
// name), so a listing seldom grows its buffer.
constexpr std::uint64_t kRecordRoomPerEntry = 96;

struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    std::uint16_t reclen;
    std::uint8_t type;
    char name[1];
};

struct ListingWants {
    bool links;      // key 201
    bool attributes; // times and size; not with the names-and-types key
};

std::uint32_t seconds32(const statx_timestamp& t)
{
    return static_cast<std::uint32_t>(t.tv_sec);
}

// The record type of a file type (S_IF*), 0 for one the listing leaves out.
std::uint32_t object_type_of(mode_t type, const ListingWants& wants)
{
    switch (type) {
    case S_IFREG:
        return QX_CP_OBJECT_FILE;
    case S_IFDIR:
        return QX_CP_OBJECT_FOLDER;
    case S_IFLNK:
        return wants.links ? QX_CP_OBJECT_SYMLINK : 0;
    default:
        QX_LOG(kLog, QX_LOG_DEBUG, "encountered not supported file object type %d. Skipping...",
               static_cast<int>(type >> 12));
        return 0;
    }
}

// The record of the entry `name` from its statx, or nothing (*skip) for an
// entry the listing does not show. The name stays in the caller's buffer.
int stat_record(int folder, const char* name, const ListingWants& wants, qx_cp_attr_info* info, bool* skip)
{
    *skip = true;
    *info = qx_cp_attr_info{};
    info->name = name;
    struct statx st {};
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return errno == ENOENT ? 0 : errno; // removed since the folder read: not listed
    info->object_type = object_type_of(st.stx_mode & S_IFMT, wants);
    if (info->object_type == 0)
        return 0;
    *skip = false;
    info->access_time = seconds32(st.stx_atime);
    info->change_time = seconds32(st.stx_ctime);
    info->modification_time = seconds32(st.stx_mtime);
    info->creation_time = (st.stx_mask & STATX_BTIME) ? seconds32(st.stx_btime)
                                                      : std::min(info->modification_time, info->change_time);
    info->data_size = st.stx_size;
    return 0;
}

} // namespace

qx_result MemberSink::enumerate(qx_cp_volume_handle, qx_cp_context call, std::uint32_t* count,
                                std::uint64_t* size, void** buffer, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || count == nullptr || size == nullptr || buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (!S_ISDIR(fd->type)) {
        // A file's named streams: Linux files have none.
        *count = 0;
        *size = 0;
        *buffer = nullptr;
        return qx_success(QX_CODE_NO_MORE_ENTRIES);
    }
    const ListingWants wants{qx_cp_context_has(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS),
                             !qx_cp_context_has(call, QX_CP_CONTEXT_KEY_LIST_NAMES_AND_TYPES)};
    const std::uint32_t wanted = *count;
    const std::uint64_t read_size =
        std::clamp<std::uint64_t>(qx_readdir_estimate_buffer_size(wanted, false), kReadLeast, kReadMost);
    // Not zeroed: getdents64 writes what is read. Kept memory, as a large
    // folder takes one such buffer a call.
    void* read_buffer = nullptr;
    if (qx_result got = qx_memory_allocate_kept(&read_buffer, read_size); qx_failed(got))
        return got;
    const qx_memory_ptr<std::uint8_t> entries(static_cast<std::uint8_t*>(read_buffer));

    qx_cp_attr_list list{};
    // At most the entries one read gives (a dirent takes 24 bytes at least).
    const std::uint64_t room = std::min<std::uint64_t>(wanted, read_size / 24) * kRecordRoomPerEntry;
    if (qx_result reserved = qx_cp_attr_list_reserve(&list, room); qx_failed(reserved))
        return reserved;
    std::uint64_t position;
    {
        std::lock_guard guard(fd->lock);
        position = fd->listing_position;
    }
    bool end = false;
    qx_result r = qx_success();
    while (list.count < wanted && !end && qx_succeeded(r)) {
        std::uint64_t used = 0;
        const int error = qx_xkpi_fd_readdir(fd, entries.get(), read_size, position, &used);
        if (error != 0) {
            QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_readdir failed for offset %llu Result is %d",
                   static_cast<unsigned long long>(position), error);
            r = gone_or(fd, error);
            break;
        }
        if (used == 0) {
            end = true;
            break;
        }
        for (std::uint64_t at = 0; at < used && list.count < wanted;) {
            Dirent64 head{};
            std::memcpy(&head, entries.get() + at, offsetof(Dirent64, name));
            const char* name = reinterpret_cast<const char*>(entries.get() + at + offsetof(Dirent64, name));
            const std::string_view name_view(name);
            at += head.reclen;
            if (head.ino == 0 || name_view == "." || name_view == "..") {
                position = static_cast<std::uint64_t>(head.off);
                continue;
            }
            if (!wants.attributes && head.type != DT_UNKNOWN) {
                // Names and types: the folder read told the type, so no
                // call, and the record is written from the measured name.
                if (const std::uint32_t type = object_type_of(DTTOIF(head.type), wants); type != 0) {
                    r = qx_cp_attr_list_append_name(&list, name_view, type);
                    if (qx_failed(r))
                        break;
                }
            } else {
                // statx for attributes, or for the type of an entry the file
                // system reports none for (DT_UNKNOWN).
                qx_cp_attr_info info{};
                bool skip = true;
                const int stat_error = stat_record(fd->file->fd, name, wants, &info, &skip);
                if (stat_error != 0) {
                    r = qx_errno_to_result(stat_error);
                    break;
                }
                if (!skip) {
                    r = qx_cp_attr_list_append(&list, &info);
                    if (qx_failed(r))
                        break;
                }
            }
            position = static_cast<std::uint64_t>(head.off);
        }
    }
    if (qx_failed(r)) {
        qx_cp_attr_list_free(&list);
        return r;
    }
    {
        std::lock_guard guard(fd->lock);
        fd->listing_position = position;
    }
    qx_cp_attr_list_release(&list, count, size, buffer);
    return end ? qx_success(QX_CODE_NO_MORE_ENTRIES) : qx_success();
}

qx_result MemberSink::rewind(qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(fd->lock);
    fd->listing_position = 0;
    return qx_success();
}

} // namespace talvek::cp2vfs
