// The setup of the end-to-end mount suites: the real kova, kovabd and
// talvekd in a private root, the real mount(8) running mount.kova, all in
// the test program's own mount namespace (made in main, before any thread):
// an overlay over /usr/sbin adds mount.kova, and mount(8)'s utab is private.
// Members are tmpfs mounts under the root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appended_lines.h"
#include "child_process.h"
#include "child_program.h"
#include "loopback.h"
#include "notify_socket.h"
#include "platform/mountinfo.h"
#include "platform/paths.h"
#include "qx/qx_memory.h"
#include "qx/qx_rpc.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_busy_list.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"
#include "vplib/vp_store.h"

extern char** environ;

namespace talvek::testing::pool_mount {

using namespace std::chrono_literals;

// Set by main once the private namespace is made.
extern bool g_namespace_ready;

using talvek::testing::eventually;

inline constexpr auto& read_text = talvek::testing::read_whole_file;

// A child process, ended with SIGTERM (SIGKILL when it hangs).
using Process = talvek::testing::ChildProcess;

inline const talvek::MountEntry* find_mount(const std::vector<talvek::MountEntry>& mounts,
                                            const std::string& point)
{
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (it->mount_point == point)
            return &*it;
    return nullptr;
}

// A writer in a pool: 4 KiB files w0.txt .. w<files - 1>.txt written in
// turn at `point`, counted in `written`, until one fails (its errno) or
// `stop` is set (0). Run it with std::async.
inline int write_files_until(const std::string& point, int files, const std::atomic<bool>& stop,
                             std::atomic<int>& written)
{
    const std::string text(4096, 'w');
    for (int i = 0; !stop; ++i) {
        const std::string path = point + "/w" + std::to_string(i % files) + ".txt";
        // Close-on-exec: a process the test starts meanwhile (a daemon it
        // restarts) must not keep the pool busy with the file.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int error = ok ? 0 : errno;
        if (close(fd) != 0 && ok)
            return errno;
        if (!ok)
            return error;
        ++written;
    }
    return 0;
}

// Kova, kovabd and talvekd in a private root with three tmpfs members
// m1..m3, an RPC context to the service, and helpers to make pools.
class PoolMountFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_TRUE(g_namespace_ready) << "the private mount namespace could not be made";
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(0));
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
        for (const char* member : {"m1", "m2", "m3"}) {
            const std::string path = root_.join(member);
            std::filesystem::create_directories(path);
            ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m"), 0);
            members_.push_back(path);
        }
        kova_ = std::make_unique<Process>(KOVA_PROGRAM);
        kovabd_ = std::make_unique<Process>(KOVABD_PROGRAM);
        ASSERT_TRUE(eventually([] {
            struct stat st {};
            return stat(talvek::path_of(talvek::PathKind::Run, "talvek_fs.lpc").c_str(), &st) == 0 &&
                   stat(talvek::path_of(talvek::PathKind::Run, "talvek_kovabd.lpc").c_str(), &st) == 0;
        }));
        ASSERT_TRUE(runtime_.started());
        ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
        ASSERT_TRUE(qx_succeeded(qx_lpc_vp_bd_client_init()));
        start_service();
    }
    void start_service()
    {
        // Ready only once its start-up mounted what it mounts: pools made
        // earlier would race with the start-up's own mount of every pool.
        talvek::testing::NotifySocket notify(root_.join("notify.sock"));
        ASSERT_TRUE(notify.bound());
        talvekd_ = std::make_unique<Process>(talvekd_program_);
        ASSERT_EQ(notify.next(), "READY=1");
        // The first call waits its whole time-out when nothing listens yet.
        ASSERT_TRUE(eventually([] {
            return talvek::testing::net::TcpConnection::connect_to(talvek::port_of(talvek::kServicePort))
                .valid();
        }));
        ASSERT_TRUE(qx_succeeded(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort),
                                                  VP_SERVICE_RPC_TIMEOUT_MS, &ctx_)));
        ASSERT_TRUE(eventually([&] {
            qx_char* store = nullptr;
            const bool up = qx_succeeded(vp_rpc_GetVPDStorePath(ctx_, &store));
            qx_memory_deallocate(store);
            return up;
        }));
    }
    void stop_service()
    {
        if (ctx_ != nullptr)
            RpcCloseContext(ctx_);
        ctx_ = nullptr;
        talvekd_.reset();
    }
    void TearDown() override
    {
        if (HasFailure()) { // what the service saw, for a failure met only on a loaded machine
            const std::string log = read_text(root_.join("var/log/talvekd.log"));
            const std::size_t tail = 64 * 1024;
            std::fprintf(stderr, "--- talvekd.log%s\n%s--- talvek.log\n%s---\n",
                         log.size() > tail ? " (its end)" : "",
                         log.substr(log.size() > tail ? log.size() - tail : 0).c_str(), user_log().c_str());
        }
        if (gui_ > 0) {
            kill(gui_, SIGTERM);
            waitpid(gui_, nullptr, 0);
        }
        if (VP::g_hServiceRpcContext == ctx_) {
            VP::g_hServiceRpcContext = nullptr;
            VP::g_hServiceFastRpcContext = nullptr;
        }
        stop_service();
        qx_rpc_disable_mport(VP_RPC_MPORT);
        kova_.reset(); // unmounts the pools it serves
        kovabd_.reset();
        // Nothing mounted may stay under the root it removes.
        std::vector<talvek::MountEntry> mounts;
        talvek::read_mountinfo(&mounts);
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            if (it->mount_point.rfind(root_.join(""), 0) == 0)
                umount2(it->mount_point.c_str(), MNT_DETACH);
        unsetenv("TALVEK_PORT_OFFSET");
    }

    // A pool named `name` over the first `count` members.
    VP_POOL_HANDLE make_pool(const char* name, std::size_t count)
    {
        VP_POOL_HANDLE pool = nullptr;
        EXPECT_TRUE(qx_succeeded(vp_rpc_CreatePool(ctx_, &pool)));
        EXPECT_TRUE(qx_succeeded(vp_rpc_SetPoolName(ctx_, pool, name)));
        EXPECT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool, VP_POOL_STRATEGY_HARMONIZE)));
        EXPECT_TRUE(qx_succeeded(
            vp_rpc_SetPoolAmbiguityResolution(ctx_, pool, VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED)));
        for (std::size_t i = 0; i < count; ++i)
            add_member(pool, i);
        return pool;
    }
    void add_member(VP_POOL_HANDLE pool, std::size_t index)
    {
        VP_MEMBER_HANDLE member = nullptr;
        const qx_result r = vp_rpc_AddVolumeToPool(ctx_, pool, members_[index].c_str(), 1, &member);
        EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
    }
    // The first `count` members resized (a tmpfs size such as "32m") and the
    // client API (VP::svc_*) pointed at this fixture's connection to talvekd;
    // TearDown points it away again.
    void use_client_api(const char* size, std::size_t count)
    {
        const std::string option = std::string("size=") + size;
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(mount("tmpfs", members_[i].c_str(), "tmpfs", MS_REMOUNT, option.c_str()), 0);
        VP::g_hServiceRpcContext = ctx_;
        VP::g_hServiceFastRpcContext = ctx_;
    }
    std::uint32_t disk_count()
    {
        std::uint32_t count = 0;
        EXPECT_TRUE(qx_succeeded(qx_lpc_vp_bd_get_device_count(&count)));
        return count;
    }
    std::string user_log() const { return read_text(root_.join("var/log/talvek.log")); }
    // The fake window application, which counts the RefreshUI requests it
    // is sent; its own process: one RPC server per message port and process.
    void start_fake_gui()
    {
        const std::string ready = root_.join("fake_gui.ready");
        char* argv[] = {const_cast<char*>(FAKE_GUI_PROGRAM), const_cast<char*>(refresh_log_.path().c_str()),
                        const_cast<char*>(ready.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&gui_, FAKE_GUI_PROGRAM, nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; }))
            << "the fake window application did not start";
    }
    // RefreshUI requests since the last call.
    int refreshes() { return refresh_log_.fresh(); }
    std::string volumes(const char* name) const { return root_.join(std::string("Volumes/") + name); }
    void set_helper(const char* mode) const { std::ofstream(root_.join("helper-mode")) << mode; }

    talvek::testing::TempRoot root_{"run/talvek", "var/log", "var/lib/talvek", "etc/talvek"};
    std::string offset_;
    std::vector<std::string> members_;
    std::unique_ptr<Process> kova_, kovabd_, talvekd_;
    // The service's program; a suite may start a test build of it instead.
    const char* talvekd_program_ = TALVEKD_PROGRAM;
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
    qx_rpc_parameters* ctx_ = nullptr;
    pid_t gui_ = -1;
    talvek::testing::AppendedLines refresh_log_{root_.join("refreshes")};
};

} // namespace talvek::testing::pool_mount
