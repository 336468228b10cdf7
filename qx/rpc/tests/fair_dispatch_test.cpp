// Requests waiting for a worker are served each connection in turn: one
// caller's backlog does not wait ahead of another caller's request.
#include <algorithm>
#include <thread>

#include "rpc_fixture.h"

namespace rpc_test {
namespace {

using talvek::testing::net::TcpConnection;

bool wait_waiting(const Server& server, std::uint32_t count)
{
    const auto limit = Clock::now() + 60s;
    std::uint32_t waiting = 0;
    while (qx_succeeded(qx_rpc_server_get_waiting_requests(server.handle(), &waiting)) && waiting < count &&
           Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    return waiting == count;
}

TEST_F(RpcTest, WaitingRequestsAreServedEachConnectionInTurn)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    // Every worker is held by gated calls of a first caller.
    TcpConnection holder = TcpConnection::connect_to(port_);
    ASSERT_TRUE(holder.valid());
    for (std::uint32_t i = 0; i < QX_RPC_WORKERS_MAX; ++i)
        ASSERT_TRUE(holder.write_all(request_frame(i, kGated, {})));
    ASSERT_TRUE(server.state.wait_gated_inside(static_cast<int>(QX_RPC_WORKERS_MAX), 60s));

    // A backlog of a second caller, then one request of a third.
    constexpr std::uint32_t kBacklog = 20;
    TcpConnection flooder = TcpConnection::connect_to(port_);
    ASSERT_TRUE(flooder.valid());
    for (std::uint32_t i = 0; i < kBacklog; ++i)
        ASSERT_TRUE(flooder.write_all(request_frame(i, kEcho, {0xF0})));
    ASSERT_TRUE(wait_waiting(server, kBacklog));
    TcpConnection other = TcpConnection::connect_to(port_);
    ASSERT_TRUE(other.valid());
    ASSERT_TRUE(other.write_all(request_frame(0, kEcho, {0x01})));
    ASSERT_TRUE(wait_waiting(server, kBacklog + 1));

    // One worker is freed: it serves the waiting requests one by one.
    server.state.let_one_through();
    ASSERT_TRUE(server.state.wait_calls(static_cast<int>(kBacklog) + 1, 60s));
    std::vector<std::uint8_t> order;
    {
        std::lock_guard guard(server.state.mutex);
        order = server.state.echo_order;
    }
    const auto other_at = std::find(order.begin(), order.end(), 0x01) - order.begin();
    // The backlog's first request had its turn first; the other caller's
    // came next, before the rest of the backlog.
    EXPECT_EQ(other_at, 1);
}

} // namespace
} // namespace rpc_test
