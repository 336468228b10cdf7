// The optimization RPC in one process: the server's stubs refuse malformed
// requests before anything is looked up or started, and the client takes
// only a 4-byte reply as an answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"
#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_rpc.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "vplib/vp_rpc_server.h"
#include "vpopt/vpopt_optimization_client.h"
#include "vpopt/vpopt_optimization_rpc.h"
#include "vpopt/vpopt_optimization_server.h"

namespace VP_OPT {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The body goes in as given and the length field is not checked against it, so a test can make the
// two disagree. Request(5, "pool") is 12 bytes long, 8 for the little-endian length and 4 of text,
// but claims 8 + 5 = 13.
Bytes Request(std::uint64_t length, std::string_view body)
{
    Bytes bytes(8 + body.size());
    qx_put_le64(bytes.data(), length);
    std::memcpy(bytes.data() + 8, body.data(), body.size());
    return bytes;
}

// The runtime with the transport, in a private root, with the system's
// ports moved to this process's own.
class OptimizationRpcTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The offset goes into the environment before a test body makes a server, a client or a
        // context, so that their ports are already the moved ones. A fatal failure further down
        // skips the test body, but TearDown still runs and takes the variable out again.
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(1));
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
        ASSERT_TRUE(runtime_.started());
        ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
    }
    void TearDown() override
    {
        qx_rpc_disable_mport(VP_RPC_MPORT);
        unsetenv("TALVEK_PORT_OFFSET");
    }

    // Members are built in this order and destroyed in reverse, so the private root exists before
    // the runtime starts and is still there when it shuts down.
    talvek::testing::TempRoot root_{"run/talvek", "var/log"};
    std::string offset_;
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
};

TEST(OptimizationRequest, RoundTripsAndRefusesMalformedBuffers)
{
    // Sizes count bytes, not characters: the last letter takes two bytes in UTF-8, so the name has
    // 7. With its NUL the length field holds 8 and the whole buffer is 16 bytes.
    const std::string name = "Pool \xC3\xA4";
    Bytes good(OptimizationRequestSize(name.size()));
    WriteOptimizationRequest(good, name);
    EXPECT_EQ(good, Request(name.size() + 1, name + std::string(1, '\0')));
    std::string_view read;
    std::uint64_t expected = 0;
    ASSERT_EQ(ReadOptimizationRequest(good, read, expected), RequestCheck::Ok);
    EXPECT_EQ(read, name);

    struct Case {
        const char* what;
        Bytes bytes;
        RequestCheck check;
        // The total size the header asks for, 8 plus the length field, or 0 when there is no full
        // header to read. The sum saturates: ~0ull - 3 plus 8 would wrap round to 4, so the case
        // wants ~0ull instead.
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"empty", {}, RequestCheck::TooShort, 0},
        {"7 bytes", Bytes(7, 0), RequestCheck::TooShort, 0},
        {"name without its NUL, counted", Request(5, "pool"), RequestCheck::SizeMismatch, 13},
        {"length beyond the buffer", Request(100, std::string("pool\0", 5)), RequestCheck::SizeMismatch, 108},
        {"length that wraps", Request(~0ull - 3, std::string("pool\0", 5)), RequestCheck::SizeMismatch,
         ~0ull},
        {"length matching, no NUL", Request(4, "pool"), RequestCheck::NotTerminated, 12},
        {"no name at all", Request(0, ""), RequestCheck::NotTerminated, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadOptimizationRequest(c.bytes, read, expected), c.check) << c.what;
        EXPECT_EQ(expected, c.expected) << c.what;
    }
}

TEST_F(OptimizationRpcTest, StubsRefuseMalformedRequestsAndStartNothing)
{
    OptimizationServer server;
    ASSERT_TRUE(server.IsOk());
    // One buffer without a full header, one whose size disagrees with its length field, and two
    // whose size agrees but whose name lacks the NUL.
    const Bytes requests[] = {Bytes(7, 0), Request(5, "pool"), Request(4, "pool"), Request(0, "")};
    for (auto stub :
         {&OptimizationServer::StartOptimizationStub, &OptimizationServer::StopOptimizationStub}) {
        for (const Bytes& request : requests) {
            // The input comes from the RPC allocator and stays the caller's: the test frees it
            // after the stub returns, so a stub must not free it on refusal.
            void* input = nullptr;
            ASSERT_TRUE(qx_succeeded(qx_rpc_memory_allocate(&input, request.size())));
            if (!request.empty())
                std::memcpy(input, request.data(), request.size());
            void* output = nullptr;
            std::uint32_t output_size = 0;
            // Called directly, with the server as the context, so the result is the stub's own and
            // no transport has touched it. A refusal has to leave the output pointer null and its
            // size 0, which means the caller has no reply to free.
            const qx_result r = stub(&server, nullptr, input, static_cast<std::uint32_t>(request.size()),
                                     nullptr, 0, &output, &output_size, nullptr, nullptr, nullptr);
            qx_rpc_memory_deallocate(input);
            EXPECT_EQ(r, qx_error(QX_CODE_SERVER_MARSHALING)) << std::hex << r;
            EXPECT_EQ(output, nullptr);
            EXPECT_EQ(output_size, 0u);
        }
    }
    EXPECT_FALSE(server.OptimizationsArePending());

    // Over the wire the caller gets the stub's refusal as a marshalling failure.
    qx_rpc_parameters* context = nullptr;
    ASSERT_TRUE(qx_succeeded(
        RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kOptimizationPort), 20000, &context)));
    const Bytes nul_less = Request(5, "pool");
    void* input = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_rpc_memory_allocate(&input, nul_less.size())));
    std::memcpy(input, nul_less.data(), nul_less.size());
    void* reply = nullptr;
    std::uint32_t reply_size = 0;
    const qx_result r = qx_rpc_call(context, kStartOptimizationFunction, nullptr, 0, input,
                                    static_cast<std::uint32_t>(nul_less.size()), nullptr, 0, 0, &reply,
                                    &reply_size, nullptr, nullptr, 0);
    qx_rpc_memory_deallocate(input);
    qx_rpc_memory_deallocate(reply);
    RpcCloseContext(context);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_SERVER_MARSHALING)) << std::hex << r;
    EXPECT_FALSE(server.OptimizationsArePending());
}

// Without the service the pool lookup fails: a well-formed request is
// answered with QX_CODE_UNEXPECTED in a 4-byte reply, and the client passes it on.
TEST_F(OptimizationRpcTest, ClientCarriesTheServersAnswer)
{
    OptimizationServer server;
    ASSERT_TRUE(server.IsOk());
    OptimizationClient client;
    ASSERT_TRUE(client.IsOk());
    std::uint32_t result = 0;
    // Two results are kept apart: the return value says that a usable reply arrived, and `result`
    // carries what the server answered. A refusal by the server is therefore still a true return.
    ASSERT_TRUE(client.SendStopOptimizationCommand("Nowhere", result));
    EXPECT_EQ(result, qx_error(QX_CODE_UNEXPECTED)) << std::hex << result;
    ASSERT_TRUE(client.SendStartOptimizationCommand("Nowhere", result));
    EXPECT_EQ(result, qx_error(QX_CODE_UNEXPECTED)) << std::hex << result;
    EXPECT_FALSE(server.OptimizationsArePending());
}

// Once the owner has decided to end, a start is refused before anything is
// looked up, so it can never be cut off by the exit.
TEST_F(OptimizationRpcTest, StartsAfterTheOwnersEndAreRefused)
{
    OptimizationServer server;
    ASSERT_TRUE(server.IsOk());
    server.WaitForRunningOptimizations(); // nothing runs: returns at once
    // Called in-process first and through the client next; the owner's end must close both ways in
    // with the same code.
    EXPECT_EQ(server.StartOptimization("Pool"), qx_error(QX_CODE_UNEXPECTED));
    OptimizationClient client;
    std::uint32_t result = 0;
    ASSERT_TRUE(client.SendStartOptimizationCommand("Pool", result));
    EXPECT_EQ(result, qx_error(QX_CODE_UNEXPECTED)) << std::hex << result;
    EXPECT_FALSE(server.OptimizationsArePending());
}

// A fake host that answers 8 bytes.
qx_result EightByteStub(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t,
                        void** output1, std::uint32_t* output1_size, void**, std::uint32_t*, qx_memtype*)
{
    // The reply leaves the stub through output1, so it has to come from the RPC allocator and not
    // from the stub's own storage.
    void* reply = nullptr;
    qx_result r = qx_rpc_memory_allocate(&reply, 8);
    if (qx_failed(r))
        return r;
    // With zeroed bytes, a client that simply took the first four would hand back 0, not the
    // marshalling error the test expects.
    std::memset(reply, 0, 8);
    *output1 = reply;
    *output1_size = 8;
    // The call itself succeeds, which leaves the reply's size as the only thing wrong with it.
    return qx_success();
}

TEST_F(OptimizationRpcTest, ReplyOfTheWrongSizeIsAFailedCall)
{
    // Both functions lead to the same stub, and the entry with the null pointer ends the table.
    static const qx_rpc_stub_descriptor stubs[] = {{kStartOptimizationFunction, &EightByteStub},
                                                   {kStopOptimizationFunction, &EightByteStub},
                                                   {0, nullptr}};
    // The fake takes the optimization port, so this test makes no OptimizationServer beside it.
    qx_rpc_server_handle fake = nullptr;
    ASSERT_TRUE(
        qx_succeeded(InitRPCServer(talvek::port_of(talvek::kOptimizationPort), nullptr, stubs, 0, &fake)));
    OptimizationClient client;
    std::uint32_t result = 0;
    EXPECT_FALSE(client.SendStartOptimizationCommand("Pool", result));
    EXPECT_EQ(result, qx_error(QX_CODE_CLIENT_MARSHALING)) << std::hex << result;
    // Cleared so that the second check cannot pass on the error left by the first call.
    result = 0;
    EXPECT_FALSE(client.SendStopOptimizationCommand("Pool", result));
    EXPECT_EQ(result, qx_error(QX_CODE_CLIENT_MARSHALING)) << std::hex << result;
    UninitRPCServer(fake);
}

} // namespace
} // namespace VP_OPT
