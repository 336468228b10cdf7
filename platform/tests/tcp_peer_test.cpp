// The owner of a local TCP peer, and the administrator rule for uids the
// user database does or does not know.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plain_user.h"
#include "platform/admin_check.h"
#include "platform/tcp_peer.h"

namespace {

// Closes its descriptor at the end of the scope. A copy would close the same number twice, so it
// is made in place and not copied.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A listener on 127.0.0.1 and its port.
int listen_loopback(std::uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname below then tells
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The kernel completes the connection from the listener's backlog, so this returns before
    // anyone accepts, and one thread can connect first and accept after.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpPeer, FindsTheOwnerOfEachEnd)
{
    std::uint16_t port = 0;
    Fd listener{listen_loopback(&port)};
    ASSERT_GE(listener.fd, 0);
    Fd client{connect_loopback(port)};
    ASSERT_GE(client.fd, 0);
    Fd accepted{accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    // A starting value unlikely to be the test's own uid, so that an answer which leaves it
    // untouched is noticed.
    uid_t uid = 12345;
    // Both ends belong to this process, so asking from either side must give its own effective
    // uid.
    ASSERT_TRUE(talvek::tcp_peer_uid(accepted.fd, &uid));
    EXPECT_EQ(uid, geteuid());
    ASSERT_TRUE(talvek::tcp_peer_uid(client.fd, &uid));
    EXPECT_EQ(uid, geteuid());

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(talvek::tcp_peer_uid(pair[0], &uid)) << "not a TCP socket";
    close(pair[0]);
    close(pair[1]);
    EXPECT_FALSE(talvek::tcp_peer_uid(listener.fd, &uid)) << "no peer";
}

TEST(TcpPeer, SeesAnotherUsersSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::uint16_t port = 0;
    Fd listener{listen_loopback(&port)};
    ASSERT_GE(listener.fd, 0);
    const pid_t child = talvek::testing::start_as_plain_user([&] {
        int fd = connect_loopback(port);
        // The read blocks while the parent holds the accepted end and returns 0 once it is closed,
        // which counts as success.
        char byte = 0;
        // Hold the connection until the parent has looked.
        return fd >= 0 && read(fd, &byte, 1) >= 0 ? 0 : 1;
    });
    ASSERT_GE(child, 0);
    Fd accepted{accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    uid_t uid = 0;
    // A failure here must not end the test, as the child still has to be released and waited for
    // below.
    EXPECT_TRUE(talvek::tcp_peer_uid(accepted.fd, &uid));
    EXPECT_EQ(uid, 65534u);
    // The close comes before waiting for the child: the child's read ends only with it, and the
    // wait would otherwise never return. The -1 keeps the destructor from closing the number
    // again.
    close(accepted.fd);
    accepted.fd = -1;
    EXPECT_EQ(talvek::testing::plain_user_exit_status(child), 0);
}

TEST(AdminCheck, RootAndUnknownUsers)
{
    EXPECT_TRUE(talvek::uid_is_administrator(0));
    EXPECT_FALSE(talvek::uid_is_administrator(3999999)) << "no user entry";
    EXPECT_FALSE(talvek::uid_is_administrator(65534)) << "nobody is in no administrator group";
}

} // namespace

namespace {

// The kernel chose the client's port at connect, so it has to be asked for. It is returned in host
// order, as the state lookup is given it.
std::uint16_t own_port(int fd)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

TEST(TcpPeer, AClientEndIsEstablishedUntilItCloses)
{
    std::uint16_t port = 0;
    Fd listener{listen_loopback(&port)};
    ASSERT_GE(listener.fd, 0);
    Fd client{connect_loopback(port)};
    ASSERT_GE(client.fd, 0);
    Fd accepted{accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    // The port is taken while the client is open, because the closed descriptor could no longer
    // tell it.
    const std::uint16_t client_port = own_port(client.fd);
    EXPECT_EQ(talvek::tcp_end_state(INADDR_LOOPBACK, client_port), talvek::TcpEndState::Established);

    // The accepted end stays open, so the kernel still keeps the client's half-closed connection;
    // the lookup must go by its state and not merely by its presence.
    close(client.fd);
    client.fd = -1;
    EXPECT_EQ(talvek::tcp_end_state(INADDR_LOOPBACK, client_port), talvek::TcpEndState::Gone)
        << "the closed end waits for the other side's FIN, no longer established";
}

} // namespace
