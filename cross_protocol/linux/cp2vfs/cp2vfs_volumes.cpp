// Member volumes: add and remove, connect and disconnect, volume properties
// and attributes, and the extension entries.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cp/qx_cp_posix.h"
#include "cp2vfs_sink.h"
#include "platform/mountinfo.h"
#include "qx/qx_memory.h"

namespace talvek::cp2vfs {

namespace {

// Keeps the list of member volumes and answers the calls that concern a volume as a whole.
// add_volume opens the mount folder and lists a record for it; volume_connect finds the record by
// GUID, works out the file system's behaviour with member_kind and hands out the record's address
// as the volume handle. Each connect raises a count that volume_disconnect lowers, and
// remove_volume refuses a record whose count is not 0, so a handle stays valid while it is
// connected. lock_ guards the list, the counts and the capability bits.
constexpr std::size_t kTypeNameMost = 15;

struct TypeRule {
    std::string_view type;
    // Besides clearing the case-sensitive flag, this switches symbolic links off in member_kind,
    // as the types marked with it have none.
    bool ignores_case;
    bool journaled;
};
// Linux types whose behaviour the volume properties must tell; every other
// type is case-sensitive, not journaled and has links.
constexpr TypeRule kTypeRules[] = {
    {"vfat", true, false}, {"msdos", true, false}, {"exfat", true, false},
    {"ext3", false, true}, {"ext4", false, true},  {"xfs", false, true},
};

// An unreadable mount table and an id that is not in it both give an empty string, which
// member_kind treats as an error.
std::string mount_type(std::uint64_t mount_id)
{
    std::vector<talvek::MountEntry> entries;
    if (!talvek::read_mountinfo(&entries))
        return {};
    const talvek::MountEntry* mount = talvek::mount_with_id(entries, mount_id);
    return mount != nullptr ? mount->fs_type : std::string();
}

// Asks /proc for the path of the open folder and keeps its last part: in "/mnt/disk1" the last
// slash is at 4, so 5 characters go and "disk1" is left. Any failure gives an empty string.
std::string last_component(int root)
{
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(root);
    // readlink adds no NUL, so the text is bounded by n alone.
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string_view p(path, static_cast<std::size_t>(n));
    // The size check keeps a lone "/" from being stripped to nothing; the same check below lets it
    // through as the name.
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    if (slash != std::string_view::npos && p.size() > 1)
        p.remove_prefix(slash + 1);
    return std::string(p);
}

bool same_guid(const MemberVolume& v, const std::uint8_t* guid)
{
    // Compares the raw bytes, so `guid` must point to 16 readable ones.
    return std::memcmp(v.guid.data(), guid, v.guid.size()) == 0;
}

} // namespace

qx_result member_kind(int root, MemberKind* kind)
{
    struct statx st {};
    // The empty path with AT_EMPTY_PATH asks about the open folder itself, so the answer does not
    // depend on what its path leads to now.
    if (::statx(root, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0)
        return qx_errno_to_result(errno);
    // A kernel that does not know this field still answers success and only leaves the bit out;
    // the id would then be meaningless.
    if ((st.stx_mask & STATX_MNT_ID) == 0)
        return qx_error(QX_CODE_UNEXPECTED);
    std::string type = mount_type(st.stx_mnt_id);
    if (type.empty()) {
        QX_LOG(kLog, QX_LOG_ERROR, "The member's mount %llu is not in the mount table.",
               static_cast<unsigned long long>(st.stx_mnt_id));
        return qx_error(QX_CODE_UNEXPECTED);
    }
    kind->flags = QX_CP_VOL_CASE_SENSITIVE | QX_CP_VOL_CASE_PRESERVING;
    kind->symlinks = true;
    // For example, "vfat" ends up case-preserving only and without links, "ext4" gains the
    // journaled flag, and "btrfs" matches no rule and keeps the defaults.
    for (const TypeRule& rule : kTypeRules) {
        if (rule.type != type)
            continue;
        if (rule.ignores_case) {
            kind->flags &= ~QX_CP_VOL_CASE_SENSITIVE;
            kind->symlinks = false;
        }
        if (rule.journaled)
            kind->flags |= QX_CP_VOL_JOURNALED;
    }
    int attributes = 0;
    // Case folding is an attribute of the folder, not of the type, so it cannot come from the
    // table. A file system without these flags fails the ioctl, which is no error here. Links stay
    // on.
    if (::ioctl(root, FS_IOC_GETFLAGS, &attributes) == 0 && (attributes & FS_CASEFOLD_FL))
        kind->flags &= ~QX_CP_VOL_CASE_SENSITIVE; // a case-folded folder tree
    struct statvfs vfs {};
    if (::fstatvfs(root, &vfs) != 0)
        return qx_errno_to_result(errno);
    // Read anew at each connect, so a member remounted read-only shows it at the next one.
    if (vfs.f_flag & ST_RDONLY)
        kind->flags |= QX_CP_VOL_READ_ONLY;
    // Cut only after the rules have compared the whole name; a type of 20 characters keeps its
    // first 15.
    if (type.size() > kTypeNameMost)
        type.resize(kTypeNameMost);
    kind->type = std::move(type);
    return qx_success();
}

// The handle is the record's plain address, and nothing here checks that it is still listed. It
// must come from volume_connect and not be used after the record is removed.
MemberVolume* volume_of(qx_cp_volume_handle volume)
{
    return static_cast<MemberVolume*>(volume);
}

MemberSink::MemberSink() : table_(table()) {}

MemberSink::~MemberSink()
{
    if (!volumes_.empty())
        QX_LOG(kLog, QX_LOG_ERROR, "Volume list is not empty on cp2vfs sink destruction.");
    // Closes the roots whatever their connection counts, and without taking lock_, so no other
    // call may be running on the sink by now.
    for (auto& v : volumes_)
        qx_xkpi_fd_close(&v->root);
}

qx_result MemberSink::add_volume(const std::uint8_t* guid, const qx_char* mount_path)
{
    if (guid == nullptr || mount_path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QX_LOG(kLog, QX_LOG_DEBUG, "Adding volume %_g", guid);
    auto volume = std::make_unique<MemberVolume>();
    std::memcpy(volume->guid.data(), guid, volume->guid.size());
    // Done before lock_ is taken, so a slow mount does not hold up other volumes. On failure the
    // record was never listed and is freed on return.
    const int error = qx_xkpi_fd_open_root(mount_path, &volume->root);
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_WARNING, "Opening the mount path '%s' failed. Result is %d", mount_path, error);
        return qx_errno_to_result(error);
    }
    struct statfs st {};
    // A failure here is not fatal: root_type stays 0, and the type is then asked of the opened
    // files themselves.
    if (volume->root.file && ::fstatfs(volume->root.file->fd, &st) == 0)
        volume->root_type = static_cast<std::uint64_t>(st.f_type);
    std::lock_guard guard(lock_);
    volumes_.push_back(std::move(volume));
    QX_LOG(kLog, QX_LOG_DEBUG, "Volume %_g added successfully.", guid);
    return qx_success();
}

qx_result MemberSink::remove_volume(const std::uint8_t* guid)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QX_LOG(kLog, QX_LOG_DEBUG, "Removing volume %_g", guid);
    // Carries the record out of the locked block, so that its root is closed after lock_ is
    // released.
    std::unique_ptr<MemberVolume> removed;
    {
        std::lock_guard guard(lock_);
        auto it = volumes_.begin();
        while (it != volumes_.end() && !same_guid(**it, guid))
            ++it;
        if (it == volumes_.end()) {
            QX_LOG(kLog, QX_LOG_ERROR, "Volume %_g not found.", guid);
            return qx_error(QX_CODE_VOLUME_NOT_FOUND);
        }
        // A connected record is in use by address as a volume handle; freeing it would leave that
        // handle dangling.
        if ((*it)->connections != 0) {
            QX_LOG(kLog, QX_LOG_ERROR, "Volume %_g has %l_u mounts: remove failed.", guid,
                   static_cast<unsigned long>((*it)->connections));
            return qx_error(QX_CODE_UNEXPECTED);
        }
        // Ownership must move out before the erase, which would otherwise destroy the record with
        // its root still to be closed.
        removed = std::move(*it);
        volumes_.erase(it);
    }
    qx_xkpi_fd_close(&removed->root);
    QX_LOG(kLog, QX_LOG_DEBUG, "Volume %_g removed successfuly.", guid);
    return qx_success();
}

qx_result MemberSink::volume_connect(const std::uint8_t* volume_guid, qx_cp_context,
                                     const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                     qx_cp_vol_properties** properties)
{
    if (volume_guid == nullptr || machine_guid == nullptr || volume == nullptr || properties == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    QX_LOG(kLog, QX_LOG_DEBUG, "Volume %_g connect request from machine %_g", volume_guid, machine_guid);
    // Held to the end, so that remove_volume cannot free the record between finding it and
    // counting the connection.
    std::lock_guard guard(lock_);
    MemberVolume* found = nullptr;
    for (auto& v : volumes_)
        if (same_guid(*v, volume_guid)) {
            found = v.get();
            break;
        }
    if (found == nullptr) {
        QX_LOG(kLog, QX_LOG_ERROR, "Connection of not serviced volume %_g was requested from machine %_g",
               volume_guid, machine_guid);
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    }
    MemberKind kind;
    qx_result r = member_kind(found->root.file->fd, &kind);
    qx_cp_vol_properties* record = nullptr;
    if (qx_succeeded(r))
        r = qx_cp_vol_properties_allocate(kind.flags, kind.type.c_str(), &record);
    // Leaves before the count rises and before the outputs are written, so a failed connect must
    // not be followed by a disconnect.
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR,
               "create_fill_vol_props failed for volume %_g from machine %_g Result is %_r (%_z)",
               volume_guid, machine_guid, &r, &r);
        return r;
    }
    if (kind.symlinks)
        found->capabilities |= kCapSymlinks;
    // Connects of one volume share the same handle and add up: after two of them, two disconnects
    // are needed before it can be removed.
    ++found->connections;
    *volume = found;
    *properties = record;
    QX_LOG(kLog, QX_LOG_DEBUG, "Volume %_g connected successfuly to machine %_g", volume_guid, machine_guid);
    return qx_success();
}

qx_result MemberSink::volume_disconnect(qx_cp_volume_handle volume, qx_cp_context)
{
    std::lock_guard guard(lock_);
    // The count is unsigned: lowering it from 0 would give 4294967295 and block removal. A surplus
    // disconnect or a null volume changes nothing and still succeeds.
    if (volume != nullptr && volume_of(volume)->connections > 0)
        --volume_of(volume)->connections;
    return qx_success();
}

qx_result MemberSink::volume_check_extension(qx_cp_volume_handle volume, const qx_char* name)
{
    if (volume == nullptr || name == nullptr)
        return qx_error(QX_CODE_GENERIC);
    const std::string_view n(name);
    if (n == QX_CP_EXTENSION_EATTR || n == QX_CP_EXTENSION_POSIX)
        return qx_success();
    if (n == QX_CP_EXTENSION_SYMLINK) {
        // Needed because volume_connect may be setting the bit on another thread. The bit comes
        // from a connect, so a volume that has had none does not report links.
        std::lock_guard guard(lock_);
        if (volume_of(volume)->capabilities & kCapSymlinks)
            return qx_success();
    }
    // "mac" and "stream" carry the other platform's records and named
    // streams, which Linux members do not have.
    return qx_error(QX_CODE_GENERIC);
}

qx_result MemberSink::get_vol_attr(qx_cp_volume_handle volume, qx_cp_context, qx_cp_vol_attr** record)
{
    if (volume == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const int root = volume_of(volume)->root.file->fd;
    struct statvfs vfs {};
    if (::fstatvfs(root, &vfs) != 0) {
        // Saved first, since logging may change errno.
        const int error = errno;
        QX_LOG(kLog, QX_LOG_ERROR, "fstatvfs failed. Result is %d", error);
        return qx_errno_to_result(error);
    }
    char label[FSLABEL_MAX] = {};
    std::string name;
    // A file system without label support fails here and one without a label gives an empty text;
    // both fall back to the folder's name. strnlen keeps the read inside the array even without a
    // NUL.
    if (::ioctl(root, FS_IOC_GETFSLABEL, label) == 0)
        name.assign(label, strnlen(label, sizeof label));
    if (name.empty())
        name = last_component(root);
    // statvfs counts blocks in f_frsize units: 4096 with 1000 blocks and 250 available gives
    // 4096000 bytes in total and 1024000 free. f_bavail leaves out blocks reserved for root.
    const std::uint64_t unit = vfs.f_frsize;
    return qx_cp_vol_attr_allocate(unit * vfs.f_blocks, unit * vfs.f_bavail, name.c_str(), record);
}

qx_result MemberSink::set_vol_attr(qx_cp_volume_handle volume, qx_cp_context, std::uint32_t selector,
                                   const qx_cp_vol_attr* record)
{
    if (selector != QX_CP_VOL_ATTR_SELECT_NAME && selector != QX_CP_VOL_ATTR_SELECT_NAME_ALT)
        return qx_error(QX_CODE_OUT_OF_RANGE);
    if (volume == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    const qx_char* name = nullptr;
    // The sizes are decoded along with the name but not used: the name is all that can be set.
    qx_result r = qx_cp_vol_attr_decode(record, record->record_size, &total, &free, &name);
    if (qx_failed(r))
        return r;
    char label[FSLABEL_MAX] = {};
    // One byte must stay for the NUL, so with FSLABEL_MAX at 256 the longest name is 255 bytes.
    // The file system may allow less and then fails the ioctl.
    if (std::strlen(name) >= sizeof label)
        return qx_errno_to_result(EINVAL);
    // Copies no NUL; the zeroed array supplies it.
    std::memcpy(label, name, std::strlen(name));
    if (::ioctl(volume_of(volume)->root.file->fd, FS_IOC_SETFSLABEL, label) != 0) {
        const int error = errno;
        QX_LOG(kLog, QX_LOG_ERROR, "Setting the label failed for volume %_g Result is %d",
               volume_of(volume)->guid.data(), error);
        return qx_errno_to_result(error);
    }
    return qx_success();
}

qx_result MemberSink::get_extension(const qx_char* name, void** table)
{
    if (name == nullptr || table == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view n(name);
    if (n == QX_CP_EXTENSION_EATTR)
        return allocate_table(table);
    if (n == QX_CP_EXTENSION_POSIX)
        return allocate_posix_table(table);
    // The symlink name ends here too: volume_check_extension reports it as a capability, but it
    // has no table.
    return qx_error(QX_CODE_GENERIC);
}

} // namespace talvek::cp2vfs
