// Loopback fixtures for the socket tests: the runtime started with the
// socket module and a listening qx socket on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "loopback.h"
#include "qx/qx_init.h"
#include "qx/qx_socket.h"

namespace socket_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using talvek::testing::net::kLoopback;

// Gives each socket test a started runtime and a listening socket on loopback, with helpers to
// create, pair and check sockets. SetUp and TearDown run around every test, and the counters are
// reset in between, so each test counts from zero. Sockets passed to track() are destroyed at the
// end, so a test that destroys one itself must first remove it from owned_.
inline qx_time ms(std::uint64_t count)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, count);
    return t;
}

// The space is compared as well as the number, since the same number in another space is a
// different error.
inline bool is_errno(qx_result result, int error)
{
    return qx_failed(result) && qx_result_space_of(result) == QX_SPACE_ERRNO &&
           qx_result_code(result) == static_cast<std::uint32_t>(error);
}

using talvek::testing::net::FullBacklogListener;

class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Has to come before qx_init(), which starts the modules scheduled by then.
        qx_socket_use();
        ASSERT_FALSE(qx_failed(qx_init()));
        qx_socket_reset_statistics();
        ASSERT_EQ(qx_socket_create(&listener_), qx_success());
        // Port 0 lets the system choose, so test programs running side by side do not collide;
        // port_ is read back afterwards.
        ASSERT_EQ(qx_socket_bind(listener_, 0, kLoopback), qx_success());
        ASSERT_EQ(qx_socket_listen(listener_), qx_success());
        ASSERT_EQ(qx_socket_get_local_port(listener_, &port_), qx_success());
    }
    void TearDown() override
    {
        // Sockets go before qx_cleanup(), while the runtime they belong to is still up.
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
        // An ASSERT cannot be used in a function that returns a value.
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
    // Kept in order of creation: after connect_pair() in a new test the client is first and the
    // server last.
    std::vector<qx_socket*> owned_;
};

} // namespace socket_test
