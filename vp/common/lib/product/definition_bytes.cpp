/*
 * Reads a whole definition file into memory, refusing anything that is not a regular file or is
 * larger than the cap. The size is checked both before and after reading, because the file may
 * change in between. `bytes` holds a usable result only on success.
 */
#include "vplib/vp_definition_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qx/qx_log.h"

namespace VP {

qx_result ReadDefinitionBytes(const std::string& path, std::string* bytes)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, which the
    // check for a regular file then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to open %s (errno %d)", path.c_str(), errno);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s is not a regular file", path.c_str());
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDefinitionSize) {
        ::close(fd);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s is larger than a definition file may be", path.c_str());
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    // Read up to one byte past the cap, so a file that grew meanwhile is noticed.
    const std::size_t limit = kMaxDefinitionSize + 1;
    // The extra byte lets the end of the file be seen without growing: 100 bytes are read into a
    // buffer of 101, and the next read returns 0. It also keeps the buffer from being empty, where
    // a read of 0 bytes would look like the end.
    bytes->resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, limit));
    std::size_t total = 0;
    while (true) {
        if (total == bytes->size()) {
            if (total >= limit)
                break;
            // Reached when the file holds more than fstat reported. `total` is at least 1 here, so
            // doubling always makes room, up to the limit.
            bytes->resize(std::min(limit, total * 2));
        }
        const ssize_t n = ::read(fd, bytes->data() + total, bytes->size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to read %s (errno %d)", path.c_str(), error);
            return qx_error(QX_CODE_UNEXPECTED);
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (total > kMaxDefinitionSize) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s is larger than a definition file may be", path.c_str());
        return qx_error(QX_CODE_INVALID_DEFINITION);
    }
    // Cuts off the unused tail, so the size equals the number of bytes read.
    bytes->resize(total);
    return qx_success();
}

} // namespace VP
