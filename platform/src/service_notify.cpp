/*
 * Sends READY=1 as one datagram to the socket named in NOTIFY_SOCKET, which is how systemd learns
 * that a service is up; returns false if the variable is unset or the send fails.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace talvek {

bool notify_service_ready()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0')
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, name, length);
    // A leading @ denotes an abstract socket, whose address begins with a zero byte. Its name is
    // bounded by the address length alone, hence the exact length passed to sendto.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    static constexpr char kMessage[] = "READY=1";
    const ssize_t sent = ::sendto(fd, kMessage, sizeof(kMessage) - 1, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address),
                                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
    return sent == static_cast<ssize_t>(sizeof(kMessage) - 1);
}

} // namespace talvek
