// The window application's client against a loopback fake of its server:
// replies of the right and wrong sizes, failing results, nobody listening.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "platform/paths.h"
#include "qx/qx_le.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_rpc_server.h"

namespace {

using namespace std::chrono_literals;

// What the fake answers to every function, and the last function it saw.
// A call the client gave up on may still be served after the test changed
// the reply, hence the lock.
std::mutex g_reply_mutex;
std::vector<std::uint8_t> g_reply;
std::atomic<std::uint32_t> g_last_function{0};

void set_reply(std::vector<std::uint8_t> reply)
{
    std::lock_guard lock(g_reply_mutex);
    g_reply = std::move(reply);
}

// The function number is a template argument, so that each table entry is a plain function pointer
// that still knows which number to record.
template <std::uint32_t Function>
qx_result answer(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t, void** output1,
                 std::uint32_t* output1_size, void**, std::uint32_t*, qx_memtype*)
{
    g_last_function = Function;
    // Held until the return, so the size allocated, the bytes copied and the size reported all
    // belong to the same reply.
    std::lock_guard lock(g_reply_mutex);
    void* buffer = nullptr;
    // The reply goes out in a buffer of the RPC runtime's allocator, handed over through
    // `output1`. The outputs are set only once the allocation has succeeded.
    qx_result r = qx_rpc_memory_allocate(&buffer, g_reply.size());
    if (qx_failed(r))
        return r;
    std::memcpy(buffer, g_reply.data(), g_reply.size());
    *output1 = buffer;
    *output1_size = static_cast<std::uint32_t>(g_reply.size());
    return qx_success();
}

// The {0, nullptr} entry ends the table; InitRPCServer is given the array without a length.
const qx_rpc_stub_descriptor kStubs[] = {
    {1, answer<1>}, {2, answer<2>}, {3, answer<3>}, {4, answer<4>}, {0, nullptr},
};

// Lays out a reply as the result in 4 little-endian bytes, followed by the pid in 4 more if
// `with_pid`; otherwise `pid` is ignored. A pid of 4242 (0x1092) becomes 92 10 00 00 at offset 4.
std::vector<std::uint8_t> reply_of(qx_result result, std::uint32_t pid, bool with_pid)
{
    std::vector<std::uint8_t> bytes(with_pid ? 8 : 4);
    qx_put_le32(bytes.data(), result);
    if (with_pid)
        qx_put_le32(bytes.data() + 4, pid);
    return bytes;
}

// SetUp readies the client only. A test that wants a server calls serve() once and changes later
// answers with set_reply(); a second serve() would overwrite the handle TearDown needs.
class GuiConnection : public ::testing::Test {
  protected:
    void SetUp() override
    {
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(3));
        // Set before the client is initialised and before serve() asks port_of for its port, so
        // that both sides work with the same offset.
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
        ASSERT_TRUE(runtime_.started());
        ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
        // Far beyond what a loaded machine needs: the cases are about the
        // replies, not about the time-out.
        ASSERT_TRUE(qx_succeeded(VP::InitializeGUIConnection(10000)));
    }
    // Runs also when an assertion in SetUp failed, and `server_` is still null in a test that
    // never called serve(). The client goes before the server it talks to.
    void TearDown() override
    {
        VP::UninitializeGUIConnection();
        if (server_ != nullptr)
            UninitRPCServer(server_);
        qx_rpc_disable_mport(VP_RPC_MPORT);
        unsetenv("TALVEK_PORT_OFFSET");
    }
    void serve(std::vector<std::uint8_t> reply)
    {
        // The reply is in place before the server starts, so no request can be answered from an
        // empty or earlier one.
        set_reply(std::move(reply));
        ASSERT_TRUE(qx_succeeded(InitRPCServer(talvek::port_of(8556), nullptr, kStubs, 0, &server_)));
    }

    // Declared before `runtime_`, so it is constructed first and destroyed last.
    talvek::testing::TempRoot root_{"var/log"};
    std::string offset_;
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
    qx_rpc_server_handle server_ = nullptr;
};

TEST_F(GuiConnection, NobodyListeningFailsEveryRequestAndLeavesThePidAlone)
{
    for (qx_result r :
         {VP::SendShowUICommand(), VP::SendShutdownUICommand(), VP::SendRefreshUICommand(false)}) {
        EXPECT_TRUE(qx_failed(r));
        // The failure must be one of reaching the server, not the code a reply of the wrong size
        // gives.
        EXPECT_FALSE(qx_is_code(r, QX_CODE_CLIENT_MARSHALING));
    }
    // 77 is a marker: finding it afterwards shows that the failed call did not write the output.
    std::uint32_t pid = 77;
    EXPECT_TRUE(qx_failed(VP::GetRunningInstancePID(&pid)));
    EXPECT_EQ(pid, 77u);
}

TEST_F(GuiConnection, EachRequestCallsItsFunctionAndAnswersTheReplysResult)
{
    serve(reply_of(qx_success(), 0, false));
    EXPECT_TRUE(qx_succeeded(VP::SendShowUICommand()));
    EXPECT_EQ(g_last_function, 1u);
    EXPECT_TRUE(qx_succeeded(VP::SendShutdownUICommand()));
    EXPECT_EQ(g_last_function, 2u);
    EXPECT_TRUE(qx_succeeded(VP::SendRefreshUICommand(false)));
    EXPECT_EQ(g_last_function, 3u);

    // The reply has the right size, so the error inside it must reach the caller unchanged.
    set_reply(reply_of(qx_error(QX_CODE_DOES_NOT_EXIST), 0, false));
    EXPECT_TRUE(qx_is_code(VP::SendRefreshUICommand(false), QX_CODE_DOES_NOT_EXIST));
}

TEST_F(GuiConnection, AReplyOfTheWrongSizeIsCode132)
{
    // Both replies carry a success result, so the error can only come from the size: first 8 bytes
    // where 4 are expected, then 4 where the pid request expects 8.
    serve(reply_of(qx_success(), 5, true));
    EXPECT_TRUE(qx_is_code(VP::SendRefreshUICommand(false), QX_CODE_CLIENT_MARSHALING));
    set_reply(reply_of(qx_success(), 0, false));
    std::uint32_t pid = 77;
    EXPECT_TRUE(qx_is_code(VP::GetRunningInstancePID(&pid), QX_CODE_CLIENT_MARSHALING));
    EXPECT_EQ(pid, 77u);
}

TEST_F(GuiConnection, ThePidIsWrittenWhateverTheResult)
{
    serve(reply_of(qx_success(), 4242, true));
    std::uint32_t pid = 0;
    EXPECT_TRUE(qx_succeeded(VP::GetRunningInstancePID(&pid)));
    EXPECT_EQ(g_last_function, 4u);
    EXPECT_EQ(pid, 4242u);

    // The pid changes together with the result, so 4343 shows that the failing reply was written
    // over the 4242 of the first call.
    set_reply(reply_of(qx_error(QX_CODE_UNEXPECTED), 4343, true));
    EXPECT_TRUE(qx_is_code(VP::GetRunningInstancePID(&pid), QX_CODE_UNEXPECTED));
    EXPECT_EQ(pid, 4343u);
}

TEST_F(GuiConnection, ADelayedRefreshWaitsAtLeast100ms)
{
    serve(reply_of(qx_success(), 0, false));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(qx_succeeded(VP::SendRefreshUICommand(true)));
    // Only the lower bound is checked; an upper one would depend on the load of the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
}

} // namespace
