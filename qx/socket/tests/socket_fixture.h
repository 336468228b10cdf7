// Loopback fixtures for the socket tests: the runtime started with the
// socket module, a listening qx socket on 127.0.0.1, and a raw listener whose
// backlog is full (it stands in for a host that does not answer).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_socket.h"

namespace socket_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kLoopback = 0x7F000001;

inline qx_time ms(std::uint64_t count)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, count);
    return t;
}

inline bool is_errno(qx_result result, int error)
{
    return qx_failed(result) && qx_result_space_of(result) == QX_SPACE_ERRNO &&
           qx_result_code(result) == static_cast<std::uint32_t>(error);
}

// A raw listener with backlog 0 and one queued, never accepted connection:
// further SYNs are dropped, so a connect to it hangs until its time-out.
class FullBacklogListener {
public:
    FullBacklogListener()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(listen(listener_, 0), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        // Fillers, so the accept queue is full whatever the kernel's rounding.
        for (int i = 0; i < 3; ++i) {
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
        pollfd entry{fillers_[0], POLLOUT, 0};
        poll(&entry, 1, 2000);  // the first one is established
    }
    ~FullBacklogListener()
    {
        for (int fd : fillers_)
            close(fd);
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qx_socket_use();
        ASSERT_FALSE(qx_failed(qx_init()));
        qx_socket_reset_statistics();
        ASSERT_EQ(qx_socket_create(&listener_), qx_success());
        ASSERT_EQ(qx_socket_bind(listener_, 0, kLoopback), qx_success());
        ASSERT_EQ(qx_socket_listen(listener_), qx_success());
        ASSERT_EQ(qx_socket_get_local_port(listener_, &port_), qx_success());
    }
    void TearDown() override
    {
        for (qx_socket* s : owned_)
            qx_socket_destroy(s);
        qx_socket_destroy(listener_);
        qx_cleanup();
    }

    qx_socket* track(qx_socket* s)
    {
        owned_.push_back(s);
        return s;
    }
    qx_socket* new_socket()
    {
        qx_socket* s = nullptr;
        EXPECT_EQ(qx_socket_create(&s), qx_success());
        return track(s);
    }
    // A connected client and the accepted server end.
    void connect_pair(qx_socket** client, qx_socket** server)
    {
        *client = new_socket();
        ASSERT_EQ(qx_socket_connect(*client, kLoopback, port_), qx_success());
        ASSERT_EQ(qx_socket_accept(listener_, server), qx_success());
        track(*server);
    }

    qx_socket* listener_ = nullptr;
    std::uint16_t port_ = 0;
    std::vector<qx_socket*> owned_;
};

} // namespace socket_test
