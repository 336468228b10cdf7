// Calls between a client and a server in one process over 127.0.0.1.
#include <atomic>
#include <thread>

#include "rpc_fixture.h"

namespace rpc_test {
namespace {

// Runs real calls through the transport and checks results, output bytes and what the connection
// can still do afterwards. Most tests start a Server on port_, point a Client at it and pick a
// stub by id; the stub echoes, fails, returns requested sizes, or holds its caller at a gate or
// barrier in the server's state. Failure cases are usually followed by a plain call on the same
// client, to show that neither side was left in a bad state. Where the helper hides too much,
// tests use qx_rpc_call and the create and destroy functions directly.
TEST_F(RpcTest, EchoesBothPartsAcrossBufferSizes)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    Client client(port_);
    // Sizes straddle the transport's buffer pools and the copy limit.
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {0, 0}, {100, 0}, {0, 100}, {92, 93}, {4060, 4077}, {69500, 69517}, {1 << 20, 1 << 20}};
    for (auto [n1, n2] : sizes) {
        SCOPED_TRACE(testing::Message() << n1 << "+" << n2);
        // Different seeds for the two parts, so that swapped parts would not compare equal.
        Bytes in1 = pattern(n1, 1), in2 = pattern(n2, 2), out1, out2;
        ASSERT_EQ(client.call(kEcho, in1, in2, &out1, &out2), qx_success());
        EXPECT_EQ(out1, in1);
        EXPECT_EQ(out2, in2);

        // The same into buffers the caller presets to the exact sizes.
        void* input1 = nullptr;
        // The first input goes in as an RPC buffer. It still belongs to the caller after the call,
        // hence the deallocation below.
        ASSERT_EQ(copy_to_rpc_buffer(in1.data(), static_cast<std::uint32_t>(n1), &input1), qx_success());
        // One guard byte behind each output: for n1 = 100 the buffer has 101 bytes and got1[100]
        // must still be 0xEE. It also keeps data() non-null when the size is 0.
        Bytes got1(n1 + 1, 0xEE), got2(n2 + 1, 0xEE);
        void* o1 = got1.data();
        void* o2 = got2.data();
        std::uint32_t o1_size = static_cast<std::uint32_t>(n1), o2_size = static_cast<std::uint32_t>(n2);
        qx_time timeout = ms(10000);
        ASSERT_EQ(qx_rpc_call(client.params(), kEcho, &timeout, 2, n1 ? input1 : nullptr,
                              static_cast<std::uint32_t>(n1), n2 ? in2.data() : nullptr,
                              static_cast<std::uint32_t>(n2), QX_MEMTYPE_PROCESS, &o1, &o1_size, &o2,
                              &o2_size, QX_MEMTYPE_PROCESS),
                  qx_success());
        qx_rpc_memory_deallocate(input1);
        // Unchanged pointers show that the call filled the preset buffers and did not hand back
        // others.
        EXPECT_EQ(o1, got1.data());
        EXPECT_EQ(o2, got2.data());
        EXPECT_EQ(o1_size, n1);
        EXPECT_EQ(o2_size, n2);
        // Compares the first n bytes only, as the guard byte makes the output buffers one longer.
        EXPECT_TRUE(std::equal(in1.begin(), in1.end(), got1.begin()));
        EXPECT_TRUE(std::equal(in2.begin(), in2.end(), got2.begin()));
        EXPECT_EQ(got1[n1], 0xEE); // nothing written past the output
        EXPECT_EQ(got2[n2], 0xEE);
    }
}

TEST_F(RpcTest, OutputsThatDoNotFitOrAreNotExpectedFailWith33)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    Client client(port_);
    // In the rows that fit, capacity and sent size must be equal, because the whole buffer is
    // compared with the pattern below.
    struct Case {
        const char* name;
        std::uint32_t n1, n2;     // what the stub sends
        bool want1, want2;        // outputs expected
        std::uint32_t cap1, cap2; // preset capacities (0: no preset)
        bool fits;
    } cases[] = {
        {"first into 64 of 100", 100, 0, true, false, 64, 0, false},
        {"first exactly 64", 64, 0, true, false, 64, 0, true},
        {"first not expected", 100, 0, false, false, 0, 0, false},
        {"second into 64 of 100", 0, 100, false, true, 0, 64, false},
        {"second exactly 100", 0, 100, false, true, 0, 100, true},
        {"second not expected", 0, 100, false, false, 0, 0, false},
        {"1 MiB second not expected", 0, 1 << 20, false, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* input = nullptr;
        // The input tells the stub how many bytes to return in each part: {100, 0} asks for a
        // first output of 100 bytes and no second.
        std::uint32_t sizes[2] = {c.n1, c.n2};
        ASSERT_EQ(copy_to_rpc_buffer(sizes, sizeof sizes, &input), qx_success());
        Bytes buf1(c.cap1), buf2(c.cap2);
        // Three states are told apart: a preset buffer, a null buffer pointer (no preset), and
        // below a null pointer to the pointer, which means that the output is not expected at all.
        void* o1 = c.cap1 ? buf1.data() : nullptr;
        void* o2 = c.cap2 ? buf2.data() : nullptr;
        std::uint32_t s1 = c.cap1, s2 = c.cap2;
        qx_time timeout = ms(10000);
        qx_result r = qx_rpc_call(client.params(), kSized, &timeout, 2, input, sizeof sizes, nullptr, 0, 0,
                                  c.want1 ? &o1 : nullptr, c.want1 ? &s1 : nullptr, c.want2 ? &o2 : nullptr,
                                  c.want2 ? &s2 : nullptr, QX_MEMTYPE_PROCESS);
        qx_rpc_memory_deallocate(input);
        if (c.fits) {
            EXPECT_EQ(r, qx_success());
            // The seeds 11 and 22 have to match those the stub fills its outputs with.
            if (c.want1) {
                EXPECT_EQ(buf1, pattern(c.n1, 11));
            }
            if (c.want2) {
                EXPECT_EQ(buf2, pattern(c.n2, 22));
            }
        } else {
            // In the first row 100 bytes meet a capacity of 64. An output that nobody asked for
            // ends with the same code.
            EXPECT_TRUE(is_code(r, QX_CODE_BUFFER_TOO_SMALL)) << std::hex << r;
        }
        // The connection and the server are unharmed.
        Bytes out;
        EXPECT_EQ(client.call(kEcho, pattern(10, 3), {}, &out), qx_success());
        EXPECT_EQ(out, pattern(10, 3));
    }
}

TEST_F(RpcTest, ConcurrentCallsEachGetTheirOwnReplyInAnyOrder)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    Client client(port_);

    // The first call is answered only after the second one completed.
    Bytes first_out1, first_out2;
    // Starts as a non-success value, so the check after join() passes only if the thread stored a
    // success.
    qx_result first = QX_RESULT_INVALID;
    std::thread slow(
        [&] { first = client.call(kGated, pattern(50, 5), pattern(70, 6), &first_out1, &first_out2); });
    // Without this wait the second call could overtake the first on its way to the server, and the
    // replies would not be shown to cross.
    ASSERT_TRUE(server.state.wait_gated_inside(1));
    Bytes second_out;
    EXPECT_EQ(client.call(kEcho, pattern(60, 7), {}, &second_out), qx_success());
    EXPECT_EQ(second_out, pattern(60, 7));
    // The gate opens only now, so the second reply cannot have waited for the first.
    server.state.open_gate();
    slow.join();
    EXPECT_EQ(first, qx_success());
    EXPECT_EQ(first_out1, pattern(50, 5));
    EXPECT_EQ(first_out2, pattern(70, 6));

    // Many callers on one context and mport.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Each of the 320 calls has its own length, from 1 (t = 0, i = 0) to 1 + 7 * 40 +
                // 39 = 320, so a reply delivered to the wrong caller differs in size already.
                Bytes in = pattern(static_cast<std::size_t>(1 + t * 40 + i), static_cast<std::uint8_t>(t));
                Bytes out;
                if (client.call(kEcho, in, {}, &out) != qx_success() || out != in)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RpcTest, TimedOutCallReturns93AndItsLateReplyHarmsNoLaterCall)
{
    // The case that drops the connection first, while it is the only one.
    for (bool late_data2 : {true, false}) {
        SCOPED_TRACE(late_data2 ? "late reply with a second part" : "late reply without a second part");
        Server server(port_);
        ASSERT_EQ(server.result(), qx_success());
        {
            Client client(port_);
            // The second part of the input decides whether the late reply carries a second part,
            // as the echoed 1 MiB does.
            Bytes in2 = late_data2 ? pattern(1 << 20, 9) : Bytes{};
            Bytes out1;
            auto start = Clock::now();
            qx_result r = client.call(kGated, pattern(20, 8), in2, &out1, nullptr, 200);
            auto elapsed = Clock::now() - start;
            EXPECT_TRUE(is_code(r, QX_CODE_WAIT_TIMED_OUT)) << std::hex << r;
            // The lower bound shows that the call used its full 200 ms; the upper one is wide so
            // that a slow machine does not fail the test.
            EXPECT_GE(elapsed, 200ms);
            EXPECT_LT(elapsed, 5s);

            // Opened only after the time-out was returned, so the reply is certain to be late.
            server.state.open_gate();
            if (late_data2) {
                // An orphaned reply with a second part costs the connection.
                auto until = Clock::now() + 10s;
                qx_messaging_peer_stats stats{};
                // The stats are looked up by address alone, so they fail only once no connection
                // to loopback is left; any other one would keep this loop going for its full 10
                // seconds.
                while (qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)) && Clock::now() < until)
                    std::this_thread::sleep_for(10ms);
            }
            // Later calls reconnect where needed and get their own replies.
            for (int i = 0; i < 3; ++i) {
                Bytes out;
                // Seeds 0 to 2 with 30 bytes differ from each other and from the late reply's 20
                // bytes with seed 8, so a stale answer would show.
                EXPECT_EQ(client.call(kEcho, pattern(30, static_cast<std::uint8_t>(i)), {}, &out),
                          qx_success());
                EXPECT_EQ(out, pattern(30, static_cast<std::uint8_t>(i)));
            }
        }
        server.stop();
        // The next round creates its server on a fresh port and does not depend on how soon the
        // old listener closes.
        port_ = free_port();
    }
}

// A listener whose backlog is full: a connect to it hangs until the
// transport's 2-second connect time-out, so a request stays queued.
using talvek::testing::net::FullBacklogListener;

TEST_F(RpcTest, TimeOutTakesBackARequestStillQueued)
{
    FullBacklogListener unreachable;
    Client client(unreachable.port());
    // A small and a 1 MiB request, each with both parts, have to be taken back while the connect
    // is still pending.
    for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        auto start = Clock::now();
        qx_result r = client.call(kEcho, pattern(size, 1), pattern(size, 2), nullptr, nullptr, 100);
        auto elapsed = Clock::now() - start;
        EXPECT_TRUE(is_code(r, QX_CODE_WAIT_TIMED_OUT)) << std::hex << r;
        // Returned at its own time-out, not when the connect gave up.
        EXPECT_LT(elapsed, 5s);
    }
}

TEST_F(RpcTest, UnknownFunctionIdsGetNoReply)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    Client client(port_);
    // The table holds ids 0-106; 0 and 6-105 are empty.
    for (std::uint32_t id : {0u, 6u, 105u, 107u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(is_code(client.call(id, {}, {}, nullptr, nullptr, 200), QX_CODE_WAIT_TIMED_OUT));
    }
    // The unanswered requests must not have used up the connection's share of the workers.
    EXPECT_EQ(client.call(kHighest, {}, {}), qx_success());
}

TEST_F(RpcTest, FailingStubGives131AndTheClientGoesOn)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    Client client(port_);
    for (int i = 0; i < 3; ++i) {
        // The stub's error itself does not reach the client: run() logs it and sends a header-only
        // reply with the marshalling-failure flag.
        EXPECT_TRUE(is_code(client.call(kFail, pattern(10, 1), pattern(10, 2)), QX_CODE_SERVER_MARSHALING));
        Bytes out;
        // Goes through because the server leaves the connection open after a failed stub; three
        // rounds show that failures do not add up.
        EXPECT_EQ(client.call(kEcho, pattern(10, 3), {}, &out), qx_success());
        EXPECT_EQ(out, pattern(10, 3));
    }
}

TEST_F(RpcTest, WorkerPoolGrowsToThirtyThreadsThatStay)
{
    Server server(port_);
    ASSERT_EQ(server.result(), qx_success());
    std::uint32_t threads = 0, idle = 0;
    ASSERT_EQ(qx_rpc_server_get_worker_counts(server.handle(), &threads, &idle), qx_success());
    EXPECT_EQ(threads, QX_RPC_WORKERS_INITIAL);

    // Each stub waits until all 30 are inside: only 30 workers at once let them out.
    server.state.barrier_target = QX_RPC_WORKERS_MAX;
    Client client(port_);
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (std::uint32_t i = 0; i < QX_RPC_WORKERS_MAX; ++i)
        callers.emplace_back([&] {
            // With fewer than 30 workers the stubs inside would wait for ones that cannot start,
            // the calls would time out and `ok` would stay below 30.
            if (client.call(kBarrier, {}, {}, nullptr, nullptr, 30000) == qx_success())
                ++ok;
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(ok.load(), static_cast<int>(QX_RPC_WORKERS_MAX));
    // Read right after the last call, well within the pool's idle time of 60 seconds.
    ASSERT_EQ(qx_rpc_server_get_worker_counts(server.handle(), &threads, &idle), qx_success());
    EXPECT_EQ(threads, QX_RPC_WORKERS_MAX);
}

TEST_F(RpcTest, ServerCreationAndDestructionRules)
{
    // An entry of kind 0 ends an address list, so `empty` begins with its end and holds no
    // address.
    qx_messaging_address addresses[] = {{qx_address_type_tcpv4, kLoopback, port_}, {0, 0, 0}};
    qx_messaging_address empty[] = {{0, 0, 0}};
    // A null stub ends the list whatever its id, so this one has no rows.
    const qx_rpc_stub_descriptor no_stubs[] = {{1, nullptr}};
    ServerState state;
    qx_rpc_server_handle handle = nullptr;
    EXPECT_TRUE(is_code(qx_rpc_server_create(addresses, kMport, &state, no_stubs, &handle),
                        QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(
        is_code(qx_rpc_server_create(empty, kMport, &state, kStubs, &handle), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(
        is_code(qx_rpc_server_create(addresses, 32, &state, kStubs, &handle), QX_CODE_INVALID_ARGUMENT));

    // The second round shows that destroy leaves the slot ready for another server on the same
    // mport.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round != 0) // a fresh port: the old listener may take a moment to close
            addresses[0].port = port_ = free_port();
        ASSERT_EQ(qx_rpc_server_create(addresses, kMport, &state, kStubs, &handle), qx_success());
        qx_rpc_server_handle second = nullptr;
        // Refused because the mport's slot is taken, before any listener is touched; the call
        // below shows that the first server still works.
        EXPECT_TRUE(is_code(qx_rpc_server_create(addresses, kMport, &state, kStubs, &second),
                            QX_CODE_INVALID_ARGUMENT));
        {
            Client client(port_);
            EXPECT_EQ(client.call(kHighest, {}, {}), qx_success());
        }
        EXPECT_EQ(qx_rpc_server_destroy(handle), qx_success());
        // The handle still points at the slot's server, whose `created` is now false, so the
        // repeat is reported as an error.
        EXPECT_TRUE(is_code(qx_rpc_server_destroy(handle), QX_CODE_INVALID_ARGUMENT));
    }
    // The connection outlives the server: its mport now answers every
    // request with a marshalling failure.
    Client client(port_);
    EXPECT_TRUE(is_code(client.call(kHighest, {}, {}), QX_CODE_SERVER_MARSHALING));
}

TEST_F(RpcTest, ClientContextAndMportRules)
{
    qx_messaging_address address{qx_address_type_tcpv4, kLoopback, port_};
    qx_rpc_parameters* params = nullptr;
    // A third argument of 1 is turned down as not implemented; the same call with 0 succeeds.
    EXPECT_TRUE(
        is_code(qx_rpc_params_create(&address, kMport, 1, &params, nullptr), QX_CODE_NOT_IMPLEMENTED));
    ASSERT_EQ(qx_rpc_params_create(&address, kMport, 0, &params, nullptr), qx_success());
    qx_messaging_address copy{};
    EXPECT_EQ(qx_rpc_params_get_address(params, &copy), qx_success());
    EXPECT_EQ(copy.port, port_);
    EXPECT_TRUE(qx_rpc_params_is_native_endian(params));
    EXPECT_TRUE(qx_rpc_params_is_native_utf(params));

    // An mport nobody enabled.
    EXPECT_TRUE(is_code(qx_rpc_call(params, kEcho, nullptr, 2, nullptr, 0, nullptr, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr, 0),
                        QX_CODE_UNEXPECTED));
    // Disabling needs an enable before it; the one on the next line is paired with the disable at
    // the end.
    EXPECT_TRUE(is_code(qx_rpc_disable_mport(kMport), QX_CODE_UNEXPECTED));
    ASSERT_EQ(qx_rpc_enable_mport(kMport), qx_success());
    // An address of unknown kind.
    params->address.kind = 3;
    EXPECT_TRUE(is_code(qx_rpc_call(params, kEcho, nullptr, 2, nullptr, 0, nullptr, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr, 0),
                        QX_CODE_UNEXPECTED));
    // Nobody listens: refused before queueing, or lost after it.
    params->address.kind = qx_address_type_tcpv4;
    qx_time timeout = ms(500);
    qx_result r = qx_rpc_call(params, kEcho, &timeout, 2, nullptr, 0, nullptr, 0, 0, nullptr, nullptr,
                              nullptr, nullptr, 0);
    // Which code comes back depends on when the refusal is noticed, so both are accepted.
    EXPECT_TRUE(is_code(r, QX_CODE_CONNECTION_REFUSED) || is_code(r, QX_CODE_WAIT_TIMED_OUT))
        << std::hex << r;
    EXPECT_EQ(qx_rpc_disable_mport(kMport), qx_success());
    qx_rpc_params_destroy(params);
}

} // namespace
} // namespace rpc_test
