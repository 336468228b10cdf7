// Connecting, accepting, states and their refusals, cancel, and stopping a
// listener, all on 127.0.0.1.
#include <atomic>
#include <thread>

#include "socket_fixture.h"

namespace socket_test {
namespace {

// Takes sockets through their state changes over loopback and checks the state or result code
// after each step. The tests share the fixture's runtime, its listener and that listener's port: a
// connect to port_ leaves a connection for a later accept on listener_, so one thread can play
// both ends. Sockets tracked by the fixture are destroyed in TearDown. The last two tests instead
// create and destroy their own, block a helper thread in connect or accept, interrupt it from the
// test thread and join it before judging the result.
TEST_F(SocketTest, ConnectAndAcceptGiveConnectedAndAcceptedEnds)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    EXPECT_EQ(qx_socket_get_state(client), QX_SOCKET_CONNECTED);
    EXPECT_EQ(qx_socket_get_state(server), QX_SOCKET_ACCEPTED);

    std::uint32_t peer = 0;
    std::uint16_t peer_port = 0, client_port = 0;
    ASSERT_EQ(qx_socket_get_remote_info(server, &peer, &peer_port), qx_success());
    ASSERT_EQ(qx_socket_get_local_port(client, &client_port), qx_success());
    EXPECT_EQ(peer, kLoopback);
    // The client never bound a port, so the system chose one during connect. Finding the same
    // number on the accepted end shows that both sockets belong to one connection.
    EXPECT_EQ(peer_port, client_port);
    // The remote address can be asked of the accepted end; on the connecting end the same call is
    // refused, even while it is connected.
    EXPECT_TRUE(qx_is_code(qx_socket_get_remote_info(client, &peer, &peer_port), QX_CODE_INVALID_ARGUMENT));

    qx_socket_statistics stats{};
    ASSERT_EQ(qx_socket_get_statistics(&stats), qx_success());
    // SetUp reset the counters, so this is the single connect made by connect_pair; the accept on
    // the other end does not add to it.
    EXPECT_EQ(stats.connects_finished, 1u);
}

TEST_F(SocketTest, ConnectToASilentHostTimesOutAndMayConnectAgain)
{
    // This port must neither complete nor refuse the connection. A refusal would end the connect
    // at once with a system error, and the time-out would not be reached.
    FullBacklogListener silent;
    qx_socket* client = new_socket();
    qx_time second = ms(1000);
    ASSERT_EQ(qx_socket_set_connect_timeout(client, &second), qx_success());

    Clock::time_point start = Clock::now();
    qx_result result = qx_socket_connect(client, kLoopback, silent.port());
    Clock::duration took = Clock::now() - start;
    EXPECT_TRUE(qx_failed(result));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_TIMEOUT));
    // The time-out is 1000 ms: the lower bound allows ending up to 100 ms early, and the upper one
    // is loose so that a busy machine does not fail the test.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(qx_socket_get_state(client), QX_SOCKET_DISCONNECTED);

    // The same socket object is used again, still with its one-second time-out, so a timed-out
    // attempt must leave nothing behind that blocks the next one.
    EXPECT_EQ(qx_socket_connect(client, kLoopback, port_), qx_success());
    qx_socket* server = nullptr;
    ASSERT_EQ(qx_socket_accept(listener_, &server), qx_success());
    track(server);
}

TEST_F(SocketTest, ConnectToAClosedPortAnswersTheSystemError)
{
    qx_socket* closed = new_socket();
    // Port 0 lets the system pick a free port. Keeping this socket bound reserves the number, so
    // no other program can start listening on it before the connect below.
    ASSERT_EQ(qx_socket_bind(closed, 0, kLoopback), qx_success());
    std::uint16_t unused = 0;
    ASSERT_EQ(qx_socket_get_local_port(closed, &unused), qx_success()); // bound, not listening

    qx_socket* client = new_socket();
    EXPECT_TRUE(is_errno(qx_socket_connect(client, kLoopback, unused), ECONNREFUSED));
    EXPECT_EQ(qx_socket_get_state(client), QX_SOCKET_DISCONNECTED);
}

// Operations a state does not allow answer QX_CODE_INVALID_ARGUMENT.
TEST_F(SocketTest, OperationsRefusedByTheState)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    qx_socket* fresh = new_socket();
    qx_socket* accepted_out = nullptr;
    // Used twice below: as the time-out argument and as the one-byte target of the refused
    // receive, which must fail before it writes anything.
    qx_time t = ms(500);

    // The calls run while the array is being filled, from top to bottom, and the loop only looks
    // at the stored results. Each refusal must therefore leave the state alone: the client has to
    // be still connected for the second row, and fresh still unbound and disconnected for the rows
    // that use it.
    struct Case {
        const char* what;
        qx_result result;
    } cases[] = {
        {"connect while connected", qx_socket_connect(client, kLoopback, port_)},
        {"bind while connected", qx_socket_bind(client, 0, kLoopback)},
        {"listen unbound", qx_socket_listen(fresh)},
        {"accept unlistened", qx_socket_accept(fresh, &accepted_out)},
        {"send disconnected", qx_socket_send(fresh, "x", 1)},
        {"receive disconnected", qx_socket_receive(fresh, &t, 1)},
        {"connect timeout of accepted", qx_socket_set_connect_timeout(server, &t)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(qx_failed(c.result)) << c.what;
        EXPECT_TRUE(qx_is_code(c.result, QX_CODE_INVALID_ARGUMENT)) << c.what;
    }
}

TEST_F(SocketTest, DisconnectedAcceptedSocketIsState8AndCannotBind)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    ASSERT_EQ(qx_socket_disconnect(server), qx_success());
    // An accepted socket ends in a disconnected state of its own, unlike the client below, which
    // returns to QX_SOCKET_DISCONNECTED and can be used again.
    EXPECT_EQ(qx_socket_get_state(server), QX_SOCKET_ACCEPTED_DISCONNECTED);
    EXPECT_TRUE(qx_is_code(qx_socket_bind(server, 0, kLoopback), QX_CODE_INVALID_ARGUMENT));

    ASSERT_EQ(qx_socket_disconnect(client), qx_success());
    EXPECT_EQ(qx_socket_get_state(client), QX_SOCKET_DISCONNECTED);
    // A disconnected client connects again (its old descriptor is replaced).
    EXPECT_EQ(qx_socket_connect(client, kLoopback, port_), qx_success());
    // The listener hands out a new socket for the new connection; the first accepted one stays
    // disconnected until TearDown destroys it.
    qx_socket* second = nullptr;
    ASSERT_EQ(qx_socket_accept(listener_, &second), qx_success());
    track(second);
}

TEST_F(SocketTest, CancelledSocketAnswers96)
{
    qx_socket* client = new_socket();
    // Nothing is in progress yet, so the cancel has to be remembered: the connect that follows
    // fails although the port is listening.
    ASSERT_EQ(qx_socket_cancel(client), qx_success());
    EXPECT_TRUE(qx_is_code(qx_socket_connect(client, kLoopback, port_), QX_CODE_CANCELLED));
    EXPECT_TRUE(qx_is_code(qx_socket_disconnect(client), QX_CODE_INVALID_ARGUMENT));
}

// A connect waiting on a silent host returns QX_CODE_CANCELLED as soon as it is cancelled,
// long before its time-out; destroying a connecting socket is just as safe.
TEST_F(SocketTest, CancelAndDestroyWakeAConnectInProgress)
{
    FullBacklogListener silent;
    for (bool destroy : {false, true}) {
        // Not made with new_socket(), because each round destroys the socket itself and TearDown
        // would destroy it a second time.
        qx_socket* client = nullptr;
        ASSERT_EQ(qx_socket_create(&client), qx_success());
        // With 30 s here and a limit of 10 s below, a connect that ends in time cannot have ended
        // by its own time-out.
        qx_time long_wait = ms(30000);
        ASSERT_EQ(qx_socket_set_connect_timeout(client, &long_wait), qx_success());
        std::atomic<qx_result> result{0};
        Clock::time_point start = Clock::now();
        std::thread connecting([&] { result = qx_socket_connect(client, kLoopback, silent.port()); });
        bool waiting = false;
        // The interruption must meet a connect already in progress. Destroying the socket earlier
        // could leave the helper thread calling connect on a socket that is gone.
        while (!(waiting = qx_socket_get_state(client) == QX_SOCKET_CONNECTING) && Clock::now() < start + 10s)
            std::this_thread::yield();
        EXPECT_TRUE(waiting) << "the connect never started waiting";
        if (destroy) {
            qx_socket_destroy(client); // the connect still holds its own reference
        } else {
            qx_socket_cancel(client);
        }
        connecting.join();
        EXPECT_TRUE(qx_is_code(result, QX_CODE_CANCELLED)) << "destroy " << destroy;
        EXPECT_LT(Clock::now() - start, 10s);
        // In the destroy round the reference was already given up above; only the cancelled socket
        // still needs it.
        if (!destroy)
            qx_socket_destroy(client);
    }
}

// A blocked accept ends when the listener is disconnected or destroyed from
// another thread; nobody has to connect to it.
TEST_F(SocketTest, DisconnectOrDestroyStopsABlockedAccept)
{
    for (bool destroy : {false, true}) {
        qx_socket* listener = nullptr;
        ASSERT_EQ(qx_socket_create(&listener), qx_success());
        ASSERT_EQ(qx_socket_bind(listener, 0, kLoopback), qx_success());
        ASSERT_EQ(qx_socket_listen(listener), qx_success());
        std::atomic<qx_result> result{0};
        std::atomic<bool> started{false};
        std::thread accepting([&] {
            qx_socket* accepted = nullptr;
            started = true;
            result = qx_socket_accept(listener, &accepted);
        });
        // The flag is set just before the accept call, so it proves that the thread runs, not that
        // it is blocked; the pause below gives it time to get there.
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(50ms); // most likely blocked in accept by now; either way it must end
        if (destroy)
            qx_socket_destroy(listener);
        else
            ASSERT_EQ(qx_socket_disconnect(listener), qx_success());
        // This join is part of the check: an accept that was not woken would hang here, since it
        // has no deadline.
        accepting.join();
        // Any failure will do; the test does not fix which code the interrupted accept answers.
        EXPECT_TRUE(qx_failed(result)) << "destroy " << destroy;
        if (!destroy) {
            EXPECT_EQ(qx_socket_get_state(listener), QX_SOCKET_DISCONNECTED);
            qx_socket_destroy(listener);
        }
    }
}

} // namespace
} // namespace socket_test
