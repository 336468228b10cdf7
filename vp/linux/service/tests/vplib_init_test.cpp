// The service library's start-up and shut-down in this process, against the
// real kova and kovabd: a failure at any step undoes the earlier ones and a
// later start succeeds; without kova start-up stops at the kernel calls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "loopback.h"
#include "platform/paths.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "vplib/vp_service_bodies.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_vplib_init.h"

namespace {

using namespace std::chrono_literals;

using talvek::testing::eventually;
using Process = talvek::testing::ChildProcess;

bool node_exists(const char* name)
{
    struct stat st {};
    return stat(talvek::path_of(talvek::PathKind::Run, name).c_str(), &st) == 0;
}

bool port_free()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(talvek::port_of(8555));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

// The service's port is free again once the library stopped: a listener
// made as the service makes its own (SO_REUSEADDR) can bind it. Without that
// option a connection of the shut-down's own wake-up, lingering in TIME_WAIT
// on the port, would count as the port still in use.
void expect_port_freed()
{
    EXPECT_TRUE(eventually(port_free));
}

// Counts the share list calls, to see them made and undone.
int g_share_list_up = 0;
qx_result share_list_initialize()
{
    ++g_share_list_up;
    return qx_success();
}
void share_list_uninitialize()
{
    --g_share_list_up;
}

class VPLibInit : public ::testing::Test {
  protected:
    void SetUp() override
    {
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(1));
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
        ASSERT_TRUE(runtime_.started());
        vp_InstallServiceBodies();
        talvek::service::set_share_list_calls({share_list_initialize, share_list_uninitialize});
    }
    void TearDown() override
    {
        qx_VPLib_Uninitialize();
        talvek::service::set_vplib_failing_step(0, 0);
        talvek::service::set_share_list_calls({});
        unsetenv("TALVEK_PORT_OFFSET");
    }
    void start_kova()
    {
        kova_ = std::make_unique<Process>(KOVA_PROGRAM);
        kovabd_ = std::make_unique<Process>(KOVABD_PROGRAM);
        ASSERT_TRUE(
            eventually([] { return node_exists("talvek_fs.lpc") && node_exists("talvek_kovabd.lpc"); }));
        std::this_thread::sleep_for(20ms);
    }

    talvek::testing::TempRoot root_{"run/talvek", "var/log"};
    std::string offset_;
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
    std::unique_ptr<Process> kova_;
    std::unique_ptr<Process> kovabd_;
};

TEST_F(VPLibInit, AFailureAtEachStepUndoesTheEarlierOnesAndALaterStartSucceeds)
{
    start_kova();
    for (int step = 1; step <= 8; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const qx_result injected = qx_error(step % 2 ? QX_CODE_CLIENT_MARSHALING : QX_CODE_DOES_NOT_EXIST);
        talvek::service::set_vplib_failing_step(step, injected);
        EXPECT_EQ(qx_VPLib_Initialize(), injected);
        EXPECT_EQ(talvek::service::vplib_started_steps(), 0u);
        EXPECT_EQ(talvek::service::vplib_rpc_server(), nullptr);
        EXPECT_EQ(g_share_list_up, 0);
        expect_port_freed();
    }
    talvek::service::set_vplib_failing_step(0, 0);
    ASSERT_TRUE(qx_succeeded(qx_VPLib_Initialize()));
    EXPECT_EQ(talvek::service::vplib_started_steps(), 0xFDu);
    EXPECT_EQ(g_share_list_up, 1);
    EXPECT_FALSE(port_free());

    EXPECT_TRUE(qx_succeeded(qx_VPLib_Uninitialize()));
    EXPECT_EQ(talvek::service::vplib_started_steps(), 0u);
    EXPECT_EQ(g_share_list_up, 0);
    expect_port_freed();
    // Once more: shut-down on a stopped library does nothing.
    EXPECT_TRUE(qx_succeeded(qx_VPLib_Uninitialize()));
}

TEST_F(VPLibInit, WithoutKovaStartUpFailsAtTheKernelCallsWithEverythingUndone)
{
    const qx_result r = qx_VPLib_Initialize();
    EXPECT_TRUE(qx_failed(r));
    EXPECT_EQ(talvek::service::vplib_started_steps(), 0u);
    EXPECT_EQ(g_share_list_up, 0);
    expect_port_freed();
}

// The library starts and stops the real list of the service's share
// connections: a connection recorded while it runs is forgotten at shut-down.
TEST_F(VPLibInit, ShutDownForgetsTheShareConnections)
{
    start_kova();
    talvek::service::set_share_list_calls({});
    ASSERT_TRUE(qx_succeeded(qx_VPLib_Initialize()));
    // Nobody at the console: nothing is mounted, the connection stays listed.
    EXPECT_TRUE(qx_is_code(vp_MakeConnectionToNetworkShare("smb://srv/share", "ann", "pw", false),
                           QX_CODE_NOT_FOUND));
    EXPECT_TRUE(talvek::service::connection_is_listed("smb://srv/share"));
    EXPECT_TRUE(qx_succeeded(qx_VPLib_Uninitialize()));
    EXPECT_FALSE(talvek::service::connection_is_listed("smb://srv/share"));
}

TEST_F(VPLibInit, AnUnusableDefinitionsFolderFailsWithCode3)
{
    // A file where the folder's parent must be.
    ::close(::open(root_.join("var/lib").c_str(), O_CREAT | O_WRONLY, 0644));
    const qx_result r = qx_VPLib_Initialize();
    EXPECT_TRUE(qx_is_code(r, QX_CODE_UNEXPECTED));
    EXPECT_EQ(talvek::service::vplib_started_steps(), 0u);
}

} // namespace
