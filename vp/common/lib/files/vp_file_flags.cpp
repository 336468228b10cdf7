/*
 * Loads and stores a file's flag word as a four-byte little-endian extended attribute, where a
 * missing attribute means no flags.
 */
#include <cerrno>
#include <sys/xattr.h>

#include "qx/qx_le.h"
#include "vplib/vp_file_attributes.h"

namespace VP {

qx_result ReadFileFlags(const char* path, qx_ui32& flags)
{
    std::uint8_t le[4];
    flags = 0;
    // A longer value gives ERANGE and a shorter one a count other than 4; both are reported as
    // corrupted, with flags left at 0.
    ssize_t n = ::getxattr(path, FILE_FLAGS_XATTR, le, sizeof le);
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP)
            return qx_success();
        if (errno == ERANGE)
            return qx_error(QX_CODE_CORRUPTED); // more than four bytes: not ours
        return qx_errno_to_result(errno);
    }
    if (n != 4)
        return qx_error(QX_CODE_CORRUPTED);
    flags = qx_get_le32(le);
    return qx_success();
}

qx_result WriteFileFlags(const char* path, qx_ui32 flags)
{
    // Zero is stored by removing the attribute, so a file system without attributes satisfies it.
    // Setting a non-zero word there returns an error.
    if (flags == 0) {
        if (::removexattr(path, FILE_FLAGS_XATTR) == 0 || errno == ENODATA || errno == ENOTSUP)
            return qx_success();
        return qx_errno_to_result(errno);
    }
    std::uint8_t le[4];
    qx_put_le32(le, flags);
    if (::setxattr(path, FILE_FLAGS_XATTR, le, sizeof le, 0) != 0)
        return qx_errno_to_result(errno);
    return qx_success();
}

} // namespace VP
