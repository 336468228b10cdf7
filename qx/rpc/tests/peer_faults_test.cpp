// A server meeting callers that misbehave: callers that never read their
// replies, callers gone before their reply, callers flooding requests. No
// caller may hold up another, reach another's replies or make the server
// hold unbounded memory.
#include <atomic>
#include <thread>

#include "rpc_fixture.h"

namespace rpc_test {
namespace {

using talvek::testing::net::TcpConnection;
using talvek::testing::net::TcpListener;

// A caller with a tiny receive buffer that never reads.
TcpConnection non_reading_caller(std::uint16_t port)
{
    return TcpConnection::connect_to(port, 4096);
}

// Echo calls of another caller are answered while the misbehaving caller
// holds on. Their deadline stays below the 10-second send time-out that a
// worker held by the misbehaving caller would cost them.
void expect_prompt_calls(std::uint16_t port)
{
    Client client(port);
    for (int i = 0; i < 10; ++i) {
        Bytes out;
        EXPECT_EQ(client.call(kEcho, {1, 2, 3}, {}, &out, nullptr, 8000), qx_success());
    }
}

TEST_F(RpcTest, FailingCallsOfANonReadingCallerHoldUpNoOtherCaller)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    TcpConnection stuck = non_reading_caller(port_);
    ASSERT_TRUE(stuck.valid());
    // Large echoes fill what the system holds for it (64 KiB and its tiny
    // window) and queue some more, below the unread replies that stop its
    // requests being read; the failure replies then have nowhere to go,
    // more of them than there are workers.
    const Bytes large = pattern(64 * 1024, 3);
    std::uint64_t sequence = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(stuck.write_all(request_frame(sequence++, kEcho, large)));
    for (std::uint32_t i = 0; i < 2 * QX_RPC_WORKERS_MAX; ++i)
        ASSERT_TRUE(stuck.write_all(request_frame(sequence++, kFail, {})));
    ASSERT_TRUE(server.state.wait_calls(4));
    std::this_thread::sleep_for(300ms); // the failing calls reach the workers

    expect_prompt_calls(port_);
}

TEST_F(RpcTest, ReplyToACallerGoneOpensNoConnection)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    // The caller's port comes from free_port's range: a port the system
    // picks for a connect may be shared at once by another test's outgoing
    // connection to another peer, and the listener below could not take it.
    const std::uint16_t caller_port = free_port();
    TcpConnection caller = TcpConnection::connect_to(port_, 0, caller_port);
    ASSERT_TRUE(caller.valid());
    ASSERT_TRUE(caller.write_all(request_frame(0, kGated, {1, 2, 3})));
    ASSERT_TRUE(server.state.wait_gated_inside(1));
    caller.reset_now();
    // A new client on the dead caller's port, whose sequence numbers also
    // start at 0, must not be sent the dead caller's reply.
    TcpListener reused(caller_port);
    ASSERT_TRUE(reused.valid());
    std::this_thread::sleep_for(300ms); // the server sees the reset
    server.state.open_gate();
    EXPECT_FALSE(reused.accept_one(1500ms).valid());
}

// Callers that send whole batches of echo requests and never read: `input`
// bytes each, `callers` at once. Each must learn that it was cut off without
// reading a byte (a reset, not an end queued behind replies it never takes),
// within the send time-out and some, while another caller's calls stay
// prompt.
struct NonReaderCase {
    const char* name;
    std::uint32_t input;
    int callers;
};

TEST_F(RpcTest, NonReadingCallersAreCutOffWithoutReadingWhileOthersAreAnswered)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    const NonReaderCase cases[] = {
        {"one caller, large echoes", 64 * 1024, 1},
        {"eight callers, medium echoes", 16 * 1024, 8},
        // Tiny replies: the system holds few of them unsent, so the queue's
        // bound (which counts each message) comes after a few thousand.
        {"eight callers, tiny echoes", 8, 8},
    };
    for (const NonReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::thread> flooders;
        std::atomic<int> reset{0};
        std::atomic<int> still_read{0};
        for (int f = 0; f < c.callers; ++f)
            flooders.emplace_back([&, f] {
                TcpConnection caller = non_reading_caller(port_);
                if (!caller.valid())
                    return;
                const Bytes input = pattern(c.input, static_cast<std::uint8_t>(f));
                Bytes batch;
                for (int i = 0; i < 16; ++i) {
                    const Bytes one = request_frame(static_cast<std::uint64_t>(f) << 32 | i, kEcho, input);
                    batch.insert(batch.end(), one.begin(), one.end());
                }
                // Whole batches only: a write cut short would break the
                // framing, and the server would drop the caller for that.
                // It writes until the server stops reading it (or cuts it
                // off); the limit only ends a server that never does.
                const auto began = Clock::now();
                while (caller.write_all(batch, 60s)) {
                    if (Clock::now() - began > 240s) {
                        ++still_read;
                        return;
                    }
                }
                if (caller.reset_within(60s))
                    ++reset;
            });
        std::this_thread::sleep_for(500ms);
        expect_prompt_calls(port_);
        for (auto& t : flooders)
            t.join();
        EXPECT_EQ(still_read.load(), 0) << "callers whose requests were still read after 240 s";
        EXPECT_EQ(reset.load(), c.callers) << "callers cut off with a reset";
        expect_prompt_calls(port_);
    }
}

// A server that is not there, or whose connection drops while calls wait on
// it: every such call fails at once, long before its time-out. The context
// counts the dropped calls as requests that may have reached the server,
// the refused one not.
TEST_F(RpcTest, CallsFailAtOnceWhenNoServerListensOrTheirConnectionDrops)
{
    constexpr std::uint64_t kLongTimeoutMs = 60000;
    {
        Client client(port_); // nothing listens on port_
        const auto start = Clock::now();
        EXPECT_TRUE(qx_is_code(client.call(kEcho, {1}, {}, nullptr, nullptr, kLongTimeoutMs),
                               QX_CODE_CONNECTION_REFUSED));
        EXPECT_LT(Clock::now() - start, 20s);
        EXPECT_EQ(qx_rpc_params_requests_out(client.params()), 0u);
    }

    // A server that takes the requests and dies before it answers: three
    // calls wait on its one connection.
    TcpListener listener(port_);
    ASSERT_TRUE(listener.valid());
    Client client(port_);
    std::vector<std::thread> callers;
    std::vector<qx_result> results(3, qx_success());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < results.size(); ++i)
        callers.emplace_back([&, i] {
            results[i] = client.call(kEcho, {1, 2}, {}, nullptr, nullptr, kLongTimeoutMs);
        });
    TcpConnection server_end = listener.accept_one();
    ASSERT_TRUE(server_end.valid());
    std::this_thread::sleep_for(300ms); // the requests are on their way
    server_end.reset_now();
    for (auto& caller : callers)
        caller.join();
    for (qx_result r : results)
        EXPECT_TRUE(qx_is_code(r, QX_CODE_TCP_CONNECTION)) << std::hex << r;
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(qx_rpc_params_requests_out(client.params()), results.size());
}

} // namespace
} // namespace rpc_test
