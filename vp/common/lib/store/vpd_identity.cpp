// Volume identity files and the pending-removal list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_volume_environment.h"

namespace vpstore {

namespace {

// Sorts errno into the causes a caller can act on, no permission or read-only and no space or
// quota; the rest becomes UNEXPECTED.
qx_result write_error(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS)
        return qx_error(QX_CODE_ACCESS_DENIED);
    if (error == ENOSPC || error == EDQUOT)
        return qx_error(QX_CODE_NO_SPACE);
    return qx_error(QX_CODE_UNEXPECTED);
}

// Temporaries of `path` that an interrupted write left behind.
void remove_leftovers(const std::string& path)
{
    const auto slash = path.rfind('/');
    std::string folder = ".";
    std::string base = path;
    if (slash != std::string::npos) {
        // The folder of "/x" is "/", not the empty string that substr would give; a path without a
        // slash is looked for in the current folder.
        folder = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* e = ::readdir(dir)) {
        const auto temporary = talvek::parse_temporary_name(e->d_name);
        // Only temporaries whose target is exactly this file name go; those of other files in the
        // folder stay.
        if (temporary && temporary->target == base)
            ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

std::string pending_path()
{
    qx_char* path = VP::GetPathOfPendingPoolInfoRemovalMembersFile();
    if (path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "GetPathOfPendingPoolInfoRemovalMembersFile() failed, unable to get path of the the pending "
               "members file.");
        return std::string();
    }
    // The returned path was allocated for the caller, so it is copied and released here. An empty
    // string tells read_pending that there is no path.
    std::string result = path;
    qx_memory_deallocate(path);
    return result;
}

// The pending list as GUIDs; a missing file is an empty list.
qx_result read_pending(std::vector<QXGUID>* guids, std::string* path)
{
    *path = pending_path();
    if (path->empty())
        return qx_error(QX_CODE_GENERIC);
    std::string bytes;
    // The limit is 16 MiB, which is room for 1048576 GUIDs of 16 bytes.
    qx_result r = ReadSmallFile(*path, 16u << 20, &bytes);
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
        return qx_success();
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to open the guid-removal pending members file (read) Result is %_r (%_z)", &r, &r);
        return r;
    }
    // The file is bare 16-byte GUIDs with no header or count, so its length is the only check on
    // its form: 48 bytes are three entries, 50 bytes are refused as corrupted.
    if (bytes.size() % 16 != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "File size (%ld) is not a multiple of QXGUID size (%u)",
               static_cast<std::int64_t>(bytes.size()), 16u);
        return qx_error(QX_CODE_CORRUPTED);
    }
    guids->resize(bytes.size() / 16);
    if (!bytes.empty())
        std::memcpy(guids->data(), bytes.data(), bytes.size());
    return qx_success();
}

// Writes the whole list anew. An empty list becomes a file of zero bytes, which read_pending
// accepts as empty.
qx_result write_pending(const std::string& path, const std::vector<QXGUID>& guids)
{
    return WriteWholeFile(
        path, std::string_view(reinterpret_cast<const char*>(guids.data()), guids.size() * sizeof(QXGUID)),
        false);
}

} // namespace

qx_result WriteWholeFile(const std::string& path, std::string_view bytes, bool take_ownership)
{
    // Done before file.open, so that the temporary of this write is not among those removed.
    remove_leftovers(path);
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as an existing
    // file.
    const bool is_new = ::lstat(path.c_str(), &st) != 0;
    talvek::AtomicFile file;
    int error = file.open(path);
    if (error == 0) {
        // Best effort: some file systems (vfat) keep no owners or modes.
        if (take_ownership)
            (void)::fchown(file.fd(), ::geteuid(), ::getegid());
        if (take_ownership || is_new)
            (void)::fchmod(file.fd(), 0644);
        error = file.write_all(bytes);
    }
    if (error == 0)
        error = file.commit();
    // Any failed step ends here: the temporary is dropped and errno becomes a result code. As
    // commit comes last, a failed write leaves the former content in place.
    if (error != 0) {
        file.discard();
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to write %s, errno = %d", path.c_str(), error);
        return write_error(error);
    }
    return qx_success();
}

qx_result ReadSmallFile(const std::string& path, std::size_t max, std::string* bytes)
{
    // O_NOFOLLOW makes a link fail with ELOOP, which becomes INVALID_DEFINITION below. O_NONBLOCK
    // keeps the open from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return qx_error(QX_CODE_DOES_NOT_EXIST);
        if (error == EACCES || error == EPERM)
            return qx_error(QX_CODE_ACCESS_DENIED);
        if (error == ELOOP)
            return qx_error(QX_CODE_INVALID_DEFINITION);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    struct stat st;
    // Checked on the open descriptor, not the path, so the file tested is the file read. Folders,
    // devices, pipes and files over max are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max) {
        ::close(fd);
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    // One byte more than the reported size is asked for. If a file of exactly max bytes has grown
    // since fstat, total reaches max + 1 and the file is refused below instead of being cut short
    // unnoticed.
    bytes->resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t total = 0;
    while (total < bytes->size()) {
        const ssize_t n = ::read(fd, bytes->data() + total, bytes->size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return qx_error(QX_CODE_UNEXPECTED);
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (total > max)
        return qx_error(QX_CODE_INVALID_DEFINITION);
    bytes->resize(total);
    return qx_success();
}

std::string GetVPFileName(const char* mount_path, VPFileKind kind)
{
    std::string path = mount_path;
    // The empty test comes first because back() on an empty string is undefined. A backslash at
    // the end is accepted as a separator too.
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += '/';
    return path + (kind == VPFileKind::Definition ? kFolderDefinitionFileName : kIdentityFileName);
}

// Each answer is the code of a successful result, so callers must compare codes; qx_failed tells
// them nothing here. YES means only that a file can be opened or a link stands there, not that its
// content is usable.
qx_result VolumeHasGUID(const char* mount_path, bool verbose)
{
    struct statvfs vfs;
    if (::statvfs(mount_path, &vfs) != 0)
        return qx_success(QX_CODE_NOT_ONLINE);
    const std::string path = GetVPFileName(mount_path, VPFileKind::Identity);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return qx_success(QX_CODE_YES);
    }
    switch (errno) {
    case ENOENT:
        return qx_success(QX_CODE_DOES_NOT_EXIST);
    case EACCES:
    case EPERM:
        return qx_success(QX_CODE_ACCESS_DENIED);
    case ELOOP: // a link stands there: a file, if a damaged one
        return qx_success(QX_CODE_YES);
    default:
        if (verbose)
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to open the guid file on volume %_s, errno = %d",
                   mount_path, errno);
        return qx_success(QX_CODE_NOT_ONLINE);
    }
}

namespace {

// For files whose layout is wrong, as against missing() below, which is for files that are well
// formed but end before the wanted field. The numbers a and b fill the format's places in order,
// and verbose controls only the log line.
qx_result damaged(bool verbose, const char* format, const char* mount_path, std::int64_t a = 0,
                  std::int64_t b = 0)
{
    if (verbose)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, format, mount_path, a, b);
    return qx_error(QX_CODE_INVALID_DEFINITION);
}

qx_result missing(bool verbose, const char* format, const char* mount_path)
{
    if (verbose)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, format, mount_path);
    return qx_error(QX_CODE_DOES_NOT_EXIST);
}

} // namespace

// Layout: 16 bytes volume GUID, 16 pool GUID, 4 name length n with terminator, n name, 4 address.
// A file may end after the volume GUID, the pool GUID or the name. The length is checked first,
// even if only one field is wanted. Null outputs are skipped; the others are filled in order, so
// when a later one is missing the earlier ones, including an allocated name, are already set.
qx_result ReadContentsFromVolumeGuidFile(const char* mount_path, QXGUID* volume, QXGUID* pool, qx_char** name,
                                         std::uint32_t* address, bool verbose)
{
    if (name != nullptr)
        *name = nullptr;
    std::string bytes;
    qx_result r = ReadSmallFile(GetVPFileName(mount_path, VPFileKind::Identity), kMaxIdentitySize, &bytes);
    // This code covers a link, something other than a regular file, or too large a file. Other
    // read failures, a file that does not exist among them, are reported as UNEXPECTED.
    if (qx_is_code(r, QX_CODE_INVALID_DEFINITION)) {
        return damaged(verbose, "Guid file on volume '%_s' is not a regular file of at most 64 KiB",
                       mount_path);
    }
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the guid file on volume '%_s' for reading",
               mount_path);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const auto size = static_cast<std::int64_t>(bytes.size());
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Stays 0 for files of at most 32 bytes, which have no name part.
    std::int64_t n = 0;
    // Lengths of 0, 16 and 32 pass these tests, as they end exactly between two fields; an empty
    // file is then reported as missing whatever is asked for.
    if (size >= 1 && size <= 15)
        return damaged(verbose, "Guid file on volume '%_s' is too short for the volume guid(%ld bytes)",
                       mount_path, size);
    if (size >= 17 && size <= 31)
        return damaged(verbose, "Guid file on volume '%_s' is too short for the parent pool guid(%ld bytes)",
                       mount_path, size);
    if (size > 32) {
        if (size < 36)
            return damaged(verbose,
                           "Guid file on volume '%_s' is too short for the pool name size(%ld bytes)",
                           mount_path, size);
        // The length comes from the file and can be as large as 4294967295. Held in 64 bits, n +
        // 36 and n + 40 cannot overflow, so the comparisons below hold for any stored value.
        n = qx_get_le32(b + 32);
        if (n == 0)
            return damaged(
                verbose,
                "Stored pool name size in guid file on volume '%_s' is zero (there should be at least a "
                "terminating null character)",
                mount_path);
        if (size < n + 36)
            return damaged(
                verbose,
                "Guid file on volume '%_s' is too short for the pool name(%ld bytes, expected at least %ld "
                "bytes)",
                mount_path, size, n + 36);
        // The address is optional. For the name "Pool" n is 5, so 41 bytes are a file without an
        // address and 45 bytes one with it.
        if (size != n + 36 && size != n + 40)
            return damaged(verbose,
                           "Guid file on volume '%_s' has incorrect size: %ld bytes, expected %ld bytes",
                           mount_path, size, n + 40);
    }
    if (volume != nullptr) {
        // A length of 1 to 15 was refused above, so this is the empty file. The output is set to
        // the null GUID and not left undefined.
        if (size < 16) {
            qx_guid_set_null(volume);
            return missing(verbose, "Requested volume guid is missing from the guid file on volume '%_s'",
                           mount_path);
        }
        std::memcpy(volume->bytes, b, 16);
    }
    if (pool != nullptr) {
        if (size < 32) {
            qx_guid_set_null(pool);
            return missing(verbose,
                           "Requested parent pool guid is missing from the guid file on volume '%_s'",
                           mount_path);
        }
        std::memcpy(pool->bytes, b + 16, 16);
    }
    if (name != nullptr) {
        if (size <= 32)
            return missing(verbose,
                           "Requested parent pool name is missing from the guid file on volume '%_s'",
                           mount_path);
        // The last byte of the name must be zero, or the duplication below, which reads a C
        // string, would run on into the address or past the buffer.
        if (b[36 + n - 1] != 0) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "The pool name string in the guid file on volume '%_s' is not terminated", mount_path);
            return qx_error(QX_CODE_INVALID_DEFINITION);
        }
        r = qx_string_duplicate(name, reinterpret_cast<const qx_char*>(b + 36));
        if (qx_failed(r))
            return r;
    }
    if (address != nullptr) {
        // A missing address is reported as 0xFFFFFFFF together with DOES_NOT_EXIST.
        if (size != n + 40 || size <= 32) {
            *address = 0xFFFFFFFFu;
            return missing(verbose, "Requested IP address is missing from the guid file on volume '%_s'",
                           mount_path);
        }
        *address = qx_get_le32(b + 36 + n);
    }
    return qx_success();
}

qx_result WriteContentsToVolumeGuidFile(const char* mount_path, const QXGUID& volume, const QXGUID& pool,
                                        const char* name, std::uint32_t address)
{
    // A pool without a name is recorded with the empty name.
    const std::string text = name != nullptr ? name : "";
    // The stored length counts the terminator, so an empty name has n = 1 and the file is 41
    // bytes. ReadContentsFromVolumeGuidFile refuses a stored length of 0.
    const std::size_t n = text.size() + 1;
    // The string starts out filled with zeros, which supplies the name's terminator: only
    // text.size() bytes are copied at offset 36.
    std::string bytes(n + 40, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(bytes.data());
    std::memcpy(b, volume.bytes, 16);
    std::memcpy(b + 16, pool.bytes, 16);
    qx_put_le32(b + 32, static_cast<std::uint32_t>(n));
    std::memcpy(b + 36, text.data(), text.size());
    qx_put_le32(b + 36 + n, address);
    const qx_result r = WriteWholeFile(GetVPFileName(mount_path, VPFileKind::Identity), bytes, true);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open the guid file of volume %_s", mount_path);
    return r;
}

// Reads the volume's GUID and, where there is none to use, creates one and writes it to the
// volume. A call can therefore change the disk, and a new file holds just the 16 GUID bytes, with
// no pool part.
qx_result GetVolumeGUID(QXGUID* guid, const char* mount_path)
{
    const std::string path = GetVPFileName(mount_path, VPFileKind::Identity);
    if (qx_is_code(VolumeHasGUID(mount_path, false), QX_CODE_YES)) {
        std::string bytes;
        // Only the first 16 bytes matter here, so a file with a damaged pool part still keeps its
        // volume's identity.
        if (qx_succeeded(ReadSmallFile(path, kMaxIdentitySize, &bytes)) && bytes.size() >= 16) {
            std::memcpy(guid->bytes, bytes.data(), 16);
            return qx_success();
        }
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unusable guid file %_s, the volume gets a new identity",
               path.c_str());
    }
    QXGUID fresh;
    qx_result r = qx_guid_generate(&fresh);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "qx_guid_generate failed to generate a new guid");
        return r;
    }
    // The new GUID is handed out only after it has been stored; otherwise the caller could use an
    // identity that the volume does not carry.
    r = WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(fresh.bytes), 16), true);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "fopen failed to create file %s", path.c_str());
        return r;
    }
    *guid = fresh;
    return qx_success();
}

qx_result RemovePoolInfoFromGUIDFile(const char* mount_path)
{
    if (mount_path == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as volume mount path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    QXGUID guid;
    qx_result r = GetVolumeGUID(&guid, mount_path);
    if (qx_failed(r))
        return r;
    // Cutting the file back to its first 16 bytes drops pool GUID, name and address in one write
    // while the volume keeps its GUID. A later read then reports the pool fields as missing, not
    // as damaged.
    return WriteWholeFile(GetVPFileName(mount_path, VPFileKind::Identity),
                          std::string_view(reinterpret_cast<const char*>(guid.bytes), 16), true);
}

// Records the member's pool on the volume itself, so the volume must be mounted. The parent
// pointer is used unchecked: the member has to belong to a pool already.
qx_result UpdatePoolInfoForRealVolumeMember(MemberDef* member)
{
    std::uint32_t address = 0;
    qx_result r = CurrentVolumeEnvironment().FirstIPv4(&address);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the required guid file data Result is %_r (%_z)", &r, &r);
        return r;
    }
    if (!member->mount_path) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The volume is not mounted, unable to update its guid file");
        return qx_error(QX_CODE_NOT_ONLINE);
    }
    const PoolDef* pool = member->parent;
    r = WriteContentsToVolumeGuidFile(member->mount_path->c_str(), member->guid, pool->guid,
                                      pool->name ? pool->name->c_str() : nullptr, address);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to write the contents to the guid file Result is %_r (%_z)", &r, &r);
    return r;
}

// A member that is itself a pool has no identity file; its parent's name and this machine's
// address go into the member pool's own definition instead.
qx_result UpdatePoolInfoForPoolMember(MemberDef* member)
{
    PoolDef* member_pool = MemberPoolOf(member);
    if (member_pool == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to update the pool's definition file because the pool is not available");
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    }
    std::uint32_t address = 0;
    qx_result r = CurrentVolumeEnvironment().FirstIPv4(&address);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the IP address of the machine Result is %_r (%_z)", &r, &r);
        return r;
    }
    // Both fields are set before vpd_WriteVPD is called, as it is given only the pool's handle and
    // not the new values.
    member_pool->parent_pool_name = member->parent->name;
    member_pool->parent_pool_address = address;
    r = vpd_WriteVPD(HandleOf(member_pool));
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to store the updated pool definition Result is %_r (%_z)", &r, &r);
    return r;
}

// Tries to clear the pool information where it is stored, and otherwise notes the member's GUID
// for later. Success thus means either removed or noted down, and ALREADY_MARKED can come back
// when the GUID was on the list before.
qx_result RemovePoolInfoFromMember(MemberDef* member)
{
    // Starts as a failure so that an offline member, for which nothing is tried, goes straight to
    // the pending list.
    qx_result r = qx_error(QX_CODE_GENERIC);
    if (IsMemberOnline(member)) {
        if (member->type == VP_MEMBER_TYPE_POOL) {
            PoolDef* member_pool = MemberPoolOf(member);
            r = RemovePoolInfoFromVPDFile(member_pool);
            // The fields in memory are cleared only once the definition file has been changed, so
            // the two still agree after a failure.
            if (qx_succeeded(r)) {
                member_pool->parent_pool_name.reset();
                member_pool->parent_pool_address = kNoParentAddress;
            } else {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "Unable to remove the containing pool info from VPD of pool %p Result is %_r (%_z)",
                       static_cast<void*>(HandleOf(member_pool)), &r, &r);
            }
        } else {
            r = RemovePoolInfoFromGUIDFile(member->mount_path->c_str());
            if (qx_failed(r))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "Unable to remove the pool info from the guid file on volume %_s Result is %_r (%_z)",
                       member->mount_path->c_str(), &r, &r);
        }
    }
    if (qx_succeeded(r))
        return r;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
           "Adding member GUID %_g to the list of pending pool info removal members", member->guid.bytes);
    r = AppendGuidToPendingList(member->guid);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to append the member's guid to the pending members file Result is %_r (%_z)", &r, &r);
    return r;
}

// YES and NO are both successful results. A list that cannot be read is an error, not a NO; a
// missing file is an empty list and gives NO.
qx_result MemberIsPendingPoolInfoRemoval(const QXGUID& guid, bool verbose)
{
    std::vector<QXGUID> guids;
    std::string path;
    qx_result r = read_pending(&guids, &path);
    if (qx_failed(r))
        return r;
    for (const QXGUID& g : guids)
        if (qx_guid_equal(&g, &guid)) {
            if (verbose)
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Member GUID found");
            return qx_success(QX_CODE_YES);
        }
    if (verbose)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Member GUID not found");
    return qx_success(QX_CODE_NO);
}

// Reads the list, adds one entry and writes it all back. A GUID already present is a success with
// its own code, and the file is not written again.
qx_result AppendGuidToPendingList(const QXGUID& guid)
{
    std::vector<QXGUID> guids;
    std::string path;
    qx_result r = read_pending(&guids, &path);
    if (qx_failed(r))
        return r;
    for (const QXGUID& g : guids)
        if (qx_guid_equal(&g, &guid)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "The guid of the member is already stored in the file");
            return qx_success(QX_CODE_ALREADY_MARKED);
        }
    guids.push_back(guid);
    return write_pending(path, guids);
}

qx_result RemoveGuidFromPendingPoolInfoRemovalMembersFile(const QXGUID& guid)
{
    std::vector<QXGUID> guids;
    std::string path;
    qx_result r = read_pending(&guids, &path);
    if (qx_failed(r))
        return r;
    std::vector<QXGUID> kept;
    // Copies every entry that differs, so duplicates of the GUID go too and the others keep their
    // order.
    for (const QXGUID& g : guids)
        if (!qx_guid_equal(&g, &guid))
            kept.push_back(g);
    // Equal sizes mean the GUID was not listed. That is a success, and skipping the write also
    // avoids creating a file where there was none.
    if (kept.size() == guids.size())
        return qx_success();
    return write_pending(path, kept);
}

} // namespace vpstore
