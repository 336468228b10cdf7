/*
 * Creates a listening Unix socket under a temporary name and renames it to its path once owner,
 * mode and backlog are set, so a client finds either the former node or one that already accepts.
 * The caller owns the returned descriptor; on failure the result is -1 with the reason in
 * `*error`.
 */
#include "platform/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvek {

int listen_on_unix_node(const std::string& path, unsigned mode, int backlog, bool owner_root, int* error)
{
    sockaddr_un address{};
    std::string bound = path + "." + std::to_string(getpid()) + ".new";
    if (path.size() >= sizeof address.sun_path) {
        *error = ENAMETOOLONG;
        return -1;
    }
    // With room for 108 bytes, a 100-character path and the suffix ".12345.new" make 110, so the
    // socket is bound at the path directly, without the rename.
    if (bound.size() >= sizeof address.sun_path)
        bound = path;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // The node takes the socket's mode when it is bound: it is never open wider.
    fchmod(fd, mode);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    // bind fails with EADDRINUSE on an existing name, even a stale one.
    unlink(bound.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (owner_root && chown(bound.c_str(), 0, 0) != 0) || chmod(bound.c_str(), mode) != 0 ||
        listen(fd, backlog) != 0 || (bound != path && rename(bound.c_str(), path.c_str()) != 0)) {
        *error = errno;
        // The error is already saved, since these calls may change errno.
        close(fd);
        unlink(bound.c_str());
        return -1;
    }
    *error = 0;
    return fd;
}

} // namespace talvek
