// Folder listings of the member sink: getdents64 from the listing position
// and one statx per entry.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "cp/qx_xkpi_uio.h"
#include "cp2vfs_sink.h"

namespace talvek::cp2vfs {

namespace {

constexpr std::uint64_t kReadLeast = 4096;
constexpr std::uint64_t kReadMost = 64 * 1024;

struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    std::uint16_t reclen;
    std::uint8_t type;
    char name[1];
};

std::uint32_t seconds32(const statx_timestamp& t)
{
    return static_cast<std::uint32_t>(t.tv_sec);
}

// One record for `name`, or nothing (*skip) for an entry the listing does
// not show. The entry's own type is taken from statx: some file systems
// report none (DT_UNKNOWN).
int entry_record(int folder, const char* name, bool with_links, qx_cp_attr_info* info, std::string* holder,
                 bool* skip)
{
    struct statx st {};
    *skip = true;
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return errno == ENOENT ? 0 : errno; // removed since the folder read: not listed
    const mode_t type = st.stx_mode & S_IFMT;
    if (type == S_IFLNK && !with_links)
        return 0;
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
        QX_LOG(kLog, QX_LOG_DEBUG, "encountered not supported file object type %d. Skipping...",
               static_cast<int>(type >> 12));
        return 0;
    }
    *skip = false;
    *info = qx_cp_attr_info{};
    info->object_type = type == S_IFREG   ? QX_CP_OBJECT_FILE
                        : type == S_IFDIR ? QX_CP_OBJECT_FOLDER
                                          : QX_CP_OBJECT_SYMLINK;
    info->access_time = seconds32(st.stx_atime);
    info->change_time = seconds32(st.stx_ctime);
    info->modification_time = seconds32(st.stx_mtime);
    info->creation_time = (st.stx_mask & STATX_BTIME) ? seconds32(st.stx_btime)
                                                      : std::min(info->modification_time, info->change_time);
    info->data_size = st.stx_size;
    holder->assign(name);
    info->name = holder->c_str();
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
    void* ignored = nullptr;
    std::uint64_t ignored_size = 0;
    const bool with_links =
        call != nullptr && qx_cp_context_get(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS,
                                             &ignored, &ignored_size) != 0;
    const std::uint32_t wanted = *count;
    const std::uint64_t read_size =
        std::clamp<std::uint64_t>(qx_readdir_estimate_buffer_size(wanted, false), kReadLeast, kReadMost);
    std::vector<std::uint8_t> entries(read_size);

    qx_cp_attr_list list{};
    std::uint64_t position;
    {
        std::lock_guard guard(fd->lock);
        position = fd->listing_position;
    }
    bool end = false;
    qx_result r = qx_success();
    std::string name_holder;
    while (list.count < wanted && !end && qx_succeeded(r)) {
        std::uint64_t used = 0;
        const int error = qx_xkpi_fd_readdir(fd, entries.data(), entries.size(), position, &used);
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
            std::memcpy(&head, entries.data() + at, offsetof(Dirent64, name));
            const char* name = reinterpret_cast<const char*>(entries.data() + at + offsetof(Dirent64, name));
            at += head.reclen;
            const bool dots = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
            if (!dots && head.ino != 0) {
                qx_cp_attr_info info{};
                bool skip = true;
                const int stat_error =
                    entry_record(fd->file->fd, name, with_links, &info, &name_holder, &skip);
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
