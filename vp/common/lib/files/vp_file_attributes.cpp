/*
 * Captures a file's mode, owner, group, flag word and extended attributes in a snapshot, compares
 * snapshots and applies one to a file. Reading combines stat, ReadFileFlags and an
 * ExtendedAttributes object made from the same path. Writing goes through ApplySnapshot, which
 * changes the target step by step and does not undo earlier steps when a later one fails. The flag
 * word is itself stored in an extended attribute, so it can appear both in the flags field and in
 * the attribute map; on writing, the field wins.
 */
#include "vplib/vp_file_attributes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "files_internal.h"

namespace VP {

using files_internal::Bytes;

// The attributes are held by a unique pointer, so a copy makes its own object, and a snapshot
// without attributes stays without them.
OSXFileAttributes::OSXFileAttributes(const OSXFileAttributes& other)
    : mode(other.mode), owner(other.owner), group(other.group), flags(other.flags),
      extendedAttributes(other.extendedAttributes
                             ? std::make_unique<ExtendedAttributes>(*other.extendedAttributes)
                             : nullptr)
{
}

OSXFileAttributes& OSXFileAttributes::operator=(const OSXFileAttributes& other)
{
    if (this != &other) {
        // The copy is made before any field changes, so an exception while copying the attributes
        // leaves this snapshot as it was.
        OSXFileAttributes copy(other);
        mode = copy.mode;
        owner = copy.owner;
        group = copy.group;
        flags = copy.flags;
        extendedAttributes = std::move(copy.extendedAttributes);
    }
    return *this;
}

bool OSXFileAttributes::BasicAttributesAreEqualTo(const OSXFileAttributes& other,
                                                  ComparisonSemanticsType semantics) const
{
    switch (semantics) {
    case COMPARE_HIDDEN_FLAG:
        return (flags & FILE_FLAG_HIDDEN) == (other.flags & FILE_FLAG_HIDDEN);
    case COMPARE_ALL_BASIC:
        if (flags != other.flags)
            return false;
        // Absent attributes equal only absent ones: a snapshot without the object differs from one
        // holding an empty set.
        if (!extendedAttributes || !other.extendedAttributes)
            return !extendedAttributes && !other.extendedAttributes;
        return *extendedAttributes == *other.extendedAttributes;
    }
    VPF_LOG(QX_LOG_ERROR, "Unexpected comparison semantics type: %d", static_cast<int>(semantics));
    return false;
}

bool OSXFileAttributes::SecurityAttributesAreEqualTo(const OSXFileAttributes& other,
                                                     ComparisonSemanticsType) const
{
    // A mode filled by OSXGetFileAttributes includes the file type bits, so a directory with 0755
    // and a regular file with 0755 compare as different.
    return mode == other.mode && owner == other.owner && group == other.group;
}

qx_result GetFileAttributes(const wxString& path, OSXFileAttributes& snapshot)
{
    return OSXGetFileAttributes(Bytes(path).c_str(), snapshot);
}

qx_result OSXGetFileAttributes(const char* path, OSXFileAttributes& snapshot)
{
    struct stat st;
    // stat follows symbolic links, so the snapshot describes the target of a link.
    if (::stat(path, &st) != 0) {
        VPF_LOG(QX_LOG_WARNING, "Unable to get the stats of file %s Result is %d", path, errno);
        return qx_error(QX_CODE_GENERIC);
    }
    qx_ui32 flags = 0;
    qx_result r = ReadFileFlags(path, flags);
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to get the flags of file %s Result is %_r (%_z)", path, &r, &r);
        return qx_error(QX_CODE_GENERIC);
    }
    // Nothing is stored until the stats and flags have been read, so a failure up to here leaves
    // the snapshot untouched. If the extended attributes fail below, these fields already hold the
    // new values.
    snapshot.mode = static_cast<qx_ui16>(st.st_mode);
    snapshot.owner = st.st_uid;
    snapshot.group = st.st_gid;
    snapshot.flags = flags;
    snapshot.extendedAttributes = std::make_unique<ExtendedAttributes>(path, 0);
    if (!snapshot.extendedAttributes->IsValid()) {
        VPF_LOG(QX_LOG_WARNING, "Unable to get the extended attributes of file %s", path);
        return qx_error(QX_CODE_GENERIC);
    }
    return qx_success();
}

namespace files_internal {

bool XattrRefusalIsWarning(int error)
{
    // These errors mean the attribute is not permitted or not supported at the target.
    // ApplySnapshot logs them and carries on, so a copy to such a file system can still succeed
    // without its attributes.
    return error == EPERM || error == ENOTSUP || error == EACCES;
}

// Changes are made through target, while path serves only for the log messages; the two may
// differ.
qx_result ApplySnapshot(const char* target, const char* path, const OSXFileAttributes& snapshot)
{
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    if (::chmod(target, snapshot.mode & 07777) != 0) {
        VPF_LOG(QX_LOG_WARNING, "Unable to set the permissions(0x%X) to file %s Result is %d", snapshot.mode,
                path, errno);
        return qx_error(QX_CODE_GENERIC);
    }
    if (::chown(target, snapshot.owner, snapshot.group) != 0) {
        VPF_LOG(QX_LOG_WARNING, "Unable to set the owner(%u) and group(%u) to file %s Result is %d",
                snapshot.owner, snapshot.group, path, errno);
        return qx_error(QX_CODE_GENERIC);
    }
    // The flags live in an extended attribute: set or remove it explicitly so
    // a flag the target had and the snapshot lacks is cleared.
    int rc = 0;
    if (snapshot.flags == 0) {
        rc = ::removexattr(target, FILE_FLAGS_XATTR);
        if (rc != 0 && errno == ENODATA)
            rc = 0;
    } else {
        // The lowest byte goes first whatever the machine's byte order, so 0x00000102 is stored as
        // 02 01 00 00, the order ReadFileFlags expects.
        std::uint8_t le[4] = {
            static_cast<std::uint8_t>(snapshot.flags), static_cast<std::uint8_t>(snapshot.flags >> 8),
            static_cast<std::uint8_t>(snapshot.flags >> 16), static_cast<std::uint8_t>(snapshot.flags >> 24)};
        rc = ::setxattr(target, FILE_FLAGS_XATTR, le, sizeof le, 0);
    }
    if (rc != 0) {
        if (!XattrRefusalIsWarning(errno)) {
            VPF_LOG(QX_LOG_WARNING, "Unable to set the flags(0x%X) to file %s Result is %d", snapshot.flags,
                    path, errno);
            return qx_error(QX_CODE_GENERIC);
        }
        VPF_LOG(QX_LOG_WARNING, "Unable to set the flags(0x%X) to file %s Result is %d", snapshot.flags, path,
                errno);
    }
    if (!snapshot.extendedAttributes)
        return qx_success();
    // This adds or replaces attributes; those the target has and the snapshot lacks are left in
    // place, apart from the flags handled above.
    for (const auto& [name, value] : snapshot.extendedAttributes->Attributes()) {
        if (name == FILE_FLAGS_XATTR)
            continue; // set above from the flags field
        if (::setxattr(target, name.c_str(), value.GetValue(), value.GetSize(), 0) != 0) {
            int error = errno;
            VPF_LOG(QX_LOG_WARNING, "Unable to set extended attribute %s to file %s Result is %d",
                    DisplayTextOfBytes(name).c_str(), path, error);
            if (!XattrRefusalIsWarning(error))
                return qx_error(QX_CODE_GENERIC);
        }
    }
    return qx_success();
}

} // namespace files_internal

qx_result SetFileAttributes(const wxString& path, const OSXFileAttributes& snapshot)
{
    return OSXSetFileAttributes(Bytes(path).c_str(), snapshot);
}

qx_result OSXSetFileAttributes(const char* path, const OSXFileAttributes& snapshot)
{
    return files_internal::ApplySnapshot(path, path, snapshot);
}

} // namespace VP
