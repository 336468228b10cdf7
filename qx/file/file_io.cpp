// File calls that answer qx_result values. System errors come back in code
// space 1 carrying the errno itself; nothing here logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qx/qx_file.h"

// The access bits choose the base mode and the create and truncate bits are added to it. The
// descriptor is written only on success, so a failed call leaves the caller's value alone.
qx_result qx_file_open(const qx_char* path, std::uint32_t flags, int* descriptor)
{
    int mode = 0;
    // The access bits must equal one of the three cases. QX_FILE_CREATE alone has none, so it is
    // refused before the file system is touched.
    switch (flags & QX_FILE_ACCESS_MASK) {
    case QX_FILE_READ:
        mode = O_RDONLY;
        break;
    case QX_FILE_WRITE:
        mode = O_WRONLY;
        break;
    case QX_FILE_READ_WRITE:
        mode = O_RDWR;
        break;
    default:
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (flags & QX_FILE_CREATE)
        mode |= O_CREAT;
    if (flags & QX_FILE_TRUNCATE)
        mode |= O_TRUNC;
    // The mode counts only when the call creates the file, and the umask is taken out of it: 0666
    // under umask 027 gives 0640.
    const int fd = ::open(path, mode | O_CLOEXEC, 0666);
    if (fd < 0)
        return qx_errno_failure(errno);
    *descriptor = fd;
    return qx_success();
}

qx_result qx_file_read(int descriptor, void* buffer, std::size_t size)
{
    const ssize_t n = ::read(descriptor, buffer, size);
    if (n < 0)
        return qx_errno_failure(errno);
    // Bytes of a short read are already in the buffer although the result is a failure.
    return static_cast<std::size_t>(n) == size ? qx_success() : qx_error(QX_CODE_END_OF_FILE);
}

qx_result qx_file_write(int descriptor, const void* data, std::size_t size)
{
    const ssize_t n = ::write(descriptor, data, size);
    if (n < 0)
        return qx_errno_failure(errno);
    return static_cast<std::size_t>(n) == size ? qx_success() : qx_error(QX_CODE_GENERIC);
}

qx_result qx_file_close(int descriptor)
{
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    return ::close(descriptor) == 0 ? qx_success() : qx_errno_failure(errno);
}

qx_result qx_file_delete(const qx_char* path)
{
    return ::unlink(path) == 0 ? qx_success() : qx_errno_failure(errno);
}

qx_result qx_file_exists(const qx_char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        // ENOTDIR means a parent in the path is not a folder, so nothing can exist there.
        if (errno == ENOENT || errno == ENOTDIR)
            return qx_success(QX_CODE_NO);
        return qx_errno_failure(errno);
    }
    return qx_success(S_ISREG(st.st_mode) ? QX_CODE_YES : QX_CODE_NO);
}
