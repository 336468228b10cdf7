// Message-transport frames from a peer: the header on any 16 bytes writes
// back to the same bytes, and the transport itself reads any stream of bytes
// on a loopback connection (system packets, every port, any sizes) and ends
// the connection at its end without crashing or leaking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_runtime.h"
#include "qx/qx_messaging.h"

namespace {

qx_result take_nothing(void*, std::uint32_t, std::uint16_t, std::uint32_t, void*, std::uint32_t, qx_memtype,
                       void*, void*, qx_result)
{
    return qx_success();
}

// A port nothing listens on now, chosen by the system.
std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::uint16_t listening_port()
{
    static const std::uint16_t port = [] {
        talvek::testing::fuzz_runtime({}, [] { qx_messaging_use(0, 0); });
        for (std::uint32_t mport = 1; mport < QX_MESSAGING_PORTS; mport += 3)
            talvek::testing::fuzz_check(qx_succeeded(
                qx_messaging_register_callbacks(mport, nullptr, take_nothing, nullptr, nullptr, nullptr)));
        const std::uint16_t chosen = free_port();
        qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, chosen}, {qx_address_type_end, 0, 0}};
        talvek::testing::fuzz_check(qx_succeeded(qx_messaging_listen_enable(list)));
        return chosen;
    }();
    return port;
}

// Writes the bytes, ends the stream and waits for the transport to close its
// end (or for two seconds).
void send_stream(std::uint16_t port, const std::uint8_t* data, std::size_t size)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        std::uint8_t scratch[4096];
        for (int waited = 0; waited < 2000;) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                waited += 50;
                continue;
            }
            if (recv(fd, scratch, sizeof scratch, 0) <= 0)
                break;
        }
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= QX_MESSAGE_HEADER_SIZE) {
        qx_message_header header{};
        qx_message_header_read(data, &header);
        std::uint8_t again[QX_MESSAGE_HEADER_SIZE];
        qx_message_header_write(&header, again);
        talvek::testing::fuzz_check(std::memcmp(again, data, sizeof again) == 0);
    }
    send_stream(listening_port(), data, size);
    return 0;
}
