// Pools mounted end to end through talvekd's RPC: the real kova, kovabd and
// talvekd in a private root, the real mount(8) running mount.kova, all in
// this program's own mount namespace (made in main, before any thread):
// an overlay over /usr/sbin adds mount.kova, and mount(8)'s utab is private.
// Members are tmpfs mounts under the root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

namespace {

using namespace std::chrono_literals;

bool g_namespace_ready = false;

template <class F> bool eventually(F done, std::chrono::seconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process, ended with SIGTERM (SIGKILL when it hangs).
class Process {
  public:
    explicit Process(const char* program)
    {
        char* argv[] = {const_cast<char*>(program), nullptr};
        if (posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Process()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

  private:
    pid_t pid_ = -1;
};

const talvek::MountEntry* find_mount(const std::vector<talvek::MountEntry>& mounts, const std::string& point)
{
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (it->mount_point == point)
            return &*it;
    return nullptr;
}

class PoolMountEndToEnd : public ::testing::Test {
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
        talvekd_ = std::make_unique<Process>(TALVEKD_PROGRAM);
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
    std::uint32_t disk_count()
    {
        std::uint32_t count = 0;
        EXPECT_TRUE(qx_succeeded(qx_lpc_vp_bd_get_device_count(&count)));
        return count;
    }
    std::string user_log() const { return read_text(root_.join("var/log/talvek.log")); }
    std::string volumes(const char* name) const { return root_.join(std::string("Volumes/") + name); }
    void set_helper(const char* mode) const { std::ofstream(root_.join("helper-mode")) << mode; }

    talvek::testing::TempRoot root_{"run/talvek", "var/log", "var/lib/talvek", "etc/talvek"};
    std::string offset_;
    std::vector<std::string> members_;
    std::unique_ptr<Process> kova_, kovabd_, talvekd_;
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
    qx_rpc_parameters* ctx_ = nullptr;
};

TEST_F(PoolMountEndToEnd, MountUnmountMountAgainAndRemountWithAThirdMember)
{
    VP_POOL_HANDLE pool = make_pool("Media", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    const std::string point = volumes("Media");

    std::vector<talvek::MountEntry> mounts;
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    const talvek::MountEntry* pool_mount = find_mount(mounts, point);
    ASSERT_NE(pool_mount, nullptr);
    EXPECT_EQ(pool_mount->fs_type, "fuse.kova");
    EXPECT_EQ(pool_mount->source, "/dev/kovabd0");
    EXPECT_EQ(disk_count(), 1u);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
    EXPECT_NE(user_log().find("Pool Media mounted successfully."), std::string::npos) << user_log();
    // A file made on the pool lives whole on one member.
    {
        std::ofstream out(point + "/a.txt");
        out << "hello";
        out.close();
        EXPECT_TRUE(out.good()) << strerror(errno);
    }
    EXPECT_EQ(read_text(point + "/a.txt"), "hello");
    EXPECT_NE(std::filesystem::exists(members_[0] + "/a.txt"),
              std::filesystem::exists(members_[1] + "/a.txt"));
    // Mounting it again is refused without a user-log line.
    const std::string log_before = user_log();
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(ctx_, pool, 0), QX_CODE_POOL_IS_MOUNTED));
    EXPECT_EQ(user_log(), log_before);

    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(point));
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
    std::int32_t automount = -1;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolAutomountPreferenceForCurrentMachine(ctx_, pool, &automount)));
    EXPECT_EQ(automount, 0);
    EXPECT_NE(user_log().find("Pool Media dismounted successfully."), std::string::npos);
    EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, 0), QX_CODE_POOL_NOT_MOUNTED));

    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    EXPECT_EQ(read_text(point + "/a.txt"), "hello");
    add_member(pool, 2);
    EXPECT_TRUE(qx_succeeded(vp_rpc_UpdatePoolPropertiesInDriver(ctx_, pool, 0)));
    std::uint32_t online = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfOnlineMembersInPool(ctx_, pool, &online)));
    EXPECT_EQ(online, 3u);
    EXPECT_EQ(read_text(point + "/a.txt"), "hello");
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 1)));
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetPoolAutomountPreferenceForCurrentMachine(ctx_, pool, &automount)));
    EXPECT_EQ(automount, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
}

TEST_F(PoolMountEndToEnd, RefusalsWithTheirCodesAndUserLogLines)
{
    VP_POOL_HANDLE empty = make_pool("Empty", 0);
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(ctx_, empty, 0), QX_CODE_POOL_EMPTY));
    EXPECT_NE(user_log().find("Pool Empty failed to mount. Error code <0x"), std::string::npos);
    EXPECT_NE(user_log().find("Talvek does not mount empty pools."), std::string::npos) << user_log();

    // One member present, one gone: refused only when asked to.
    VP_POOL_HANDLE half = make_pool("Half", 2);
    ASSERT_EQ(umount2(members_[1].c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(qx_is_code(vp_rpc_MountPool(ctx_, half, VP_MOUNT_REFUSE_SOME_MISSING), QX_CODE_NOT_ONLINE));
    EXPECT_NE(user_log().find("Some of the members of the pool are missing."), std::string::npos);
    EXPECT_EQ(disk_count(), 0u);
    ASSERT_EQ(umount2(members_[0].c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(
        qx_is_code(vp_rpc_MountPool(ctx_, half, VP_MOUNT_REFUSE_ALL_MISSING), QX_CODE_ALL_MEMBERS_MISSING));
    EXPECT_NE(user_log().find("All of the pool members are missing."), std::string::npos);
    EXPECT_EQ(disk_count(), 0u);
}

TEST_F(PoolMountEndToEnd, BusyPoolsStayMounted)
{
    VP_POOL_HANDLE pool = make_pool("Busy", 2);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
    const struct {
        std::uint32_t status;
        std::uint32_t code;
    } cases[] = {{VP_POOL_BUSY_OPTIMIZING, QX_CODE_POOL_OPTIMIZING},
                 {VP_POOL_BUSY_RELEASING_MEMBER, QX_CODE_POOL_RELEASING}};
    for (const auto& c : cases) {
        ASSERT_TRUE(qx_succeeded(vp_rpc_PoolBusyListAdd(ctx_, pool, c.status)));
        EXPECT_TRUE(qx_is_code(vp_rpc_UmountPool(ctx_, pool, 0), c.code)) << c.status;
        EXPECT_TRUE(qx_succeeded(vp_rpc_PoolBusyListRemove(ctx_, pool)));
        EXPECT_EQ(disk_count(), 1u);
    }
    EXPECT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
}

TEST_F(PoolMountEndToEnd, HelperStatusesLeaveNoDiskBehind)
{
    VP_POOL_HANDLE pool = make_pool("Statuses", 2);
    const struct {
        const char* status;
        qx_result expected;
    } cases[] = {
        {"16", qx_errno_failure(EBUSY)},
        {"22", qx_errno_failure(EINVAL)},
        {"80", qx_error(QX_CODE_WRONG_CREDENTIALS)},
        {"5", qx_error(QX_CODE_UNEXPECTED)},
    };
    for (const auto& c : cases) {
        set_helper(c.status);
        const qx_result r = vp_rpc_MountPool(ctx_, pool, 0);
        EXPECT_EQ(qx_result_space_of(r), qx_result_space_of(c.expected)) << c.status;
        EXPECT_EQ(qx_result_code(r), qx_result_code(c.expected)) << c.status;
        EXPECT_EQ(disk_count(), 0u) << c.status;
        EXPECT_FALSE(std::filesystem::exists(volumes("Statuses"))) << c.status;
    }
    set_helper("");
    EXPECT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0)));
}

TEST_F(PoolMountEndToEnd, TwoMountsAtOnceMountOnce)
{
    VP_POOL_HANDLE pool = make_pool("Twice", 2);
    auto mount_once = [&] {
        qx_rpc_parameters* ctx = nullptr;
        if (qx_failed(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort),
                                       VP_SERVICE_RPC_TIMEOUT_MS, &ctx)))
            return qx_error(QX_CODE_GENERIC);
        const qx_result r = vp_rpc_MountPool(ctx, pool, 0);
        RpcCloseContext(ctx);
        return r;
    };
    auto first = std::async(std::launch::async, mount_once);
    auto second = std::async(std::launch::async, mount_once);
    const qx_result a = first.get(), b = second.get();
    EXPECT_NE(qx_succeeded(a), qx_succeeded(b)) << std::hex << a << " " << b;
    EXPECT_TRUE(qx_is_code(qx_succeeded(a) ? b : a, QX_CODE_POOL_IS_MOUNTED));
    EXPECT_EQ(disk_count(), 1u);
    std::vector<talvek::MountEntry> mounts;
    ASSERT_TRUE(talvek::read_mountinfo(&mounts));
    EXPECT_NE(find_mount(mounts, volumes("Twice")), nullptr);
}

TEST_F(PoolMountEndToEnd, AfterARestartTheServiceUnmountsAtTheDisksMount)
{
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, make_pool("Kept", 2), 0)));
    // kova keeps serving the pool; the new service knows no mount point of it.
    stop_service();
    start_service();
    // Once the new service has loaded the pool and found its members.
    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(eventually([&] {
        pool = nullptr;
        std::uint32_t online = 0;
        vp_rpc_GetPool(ctx_, &pool);
        return pool != nullptr && qx_succeeded(vp_rpc_GetNumberOfOnlineMembersInPool(ctx_, pool, &online)) &&
               online == 2;
    }));
    ASSERT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(volumes("Kept")));
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[i].c_str())) << members_[i];
}

TEST_F(PoolMountEndToEnd, ADisownedMemberIsRemovedBeforeTheMount)
{
    VP_POOL_HANDLE pool = make_pool("Shared", 2);
    // The second member's identity now names another pool (bytes 16-31).
    const std::string identity = members_[1] + "/.VolumeGUID.vpg";
    std::string bytes = read_text(identity);
    ASSERT_GE(bytes.size(), 32u);
    bytes[16] = static_cast<char>(bytes[16] ^ 0x5A);
    std::ofstream(identity, std::ios::binary | std::ios::trunc) << bytes;

    const qx_result r = vp_rpc_MountPool(ctx_, pool, 0);
    EXPECT_TRUE(qx_succeeded(r) && qx_is_code(r, QX_CODE_MOUNTED_WITHOUT_DISOWNED)) << std::hex << r;
    std::uint32_t count = 0;
    EXPECT_TRUE(qx_succeeded(vp_rpc_GetNumberOfMembersInPool(ctx_, pool, &count)));
    EXPECT_EQ(count, 1u);
    EXPECT_NE(user_log().find("has been added to another pool on another machine."), std::string::npos)
        << user_log();
    EXPECT_TRUE(qx_succeeded(vp_rpc_UmountPool(ctx_, pool, 0)));
}

TEST_F(PoolMountEndToEnd, EveryMemberMissingWithFlagsZeroStillTriesTheMount)
{
    VP_POOL_HANDLE pool = make_pool("Gone", 2);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(umount2(members_[i].c_str(), MNT_DETACH), 0);
    // Not refused by the checks: mount(8) ran and the pool file system
    // turned down a pool without a present member.
    const qx_result r = vp_rpc_MountPool(ctx_, pool, 0);
    EXPECT_EQ(qx_result_space_of(r), QX_SPACE_ERRNO) << std::hex << r;
    EXPECT_NE(user_log().find("Pool Gone failed to mount. Error code <0x"), std::string::npos);
    EXPECT_EQ(disk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(volumes("Gone")));
}

// The namespace: mounts made here stay here; an overlay over /usr/sbin adds
// mount.kova (a script that runs the built helper, or answers the status the
// test wrote to helper-mode), and mount(8)'s userspace table is private.
bool enter_private_namespace(const std::string& scratch)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* dir : {"/upper", "/work"})
        if (mkdir((scratch + dir).c_str(), 0755) != 0)
            return false;
    std::ofstream(scratch + "/upper/mount.kova")
        << "#!/bin/sh\n"
           "mode=$(cat \"$TALVEK_ROOT/helper-mode\" 2>/dev/null)\n"
           "[ -z \"$mode\" ] && exec '" MOUNT_KOVA_PROGRAM "' \"$@\"\n"
           "exit \"$mode\"\n";
    chmod((scratch + "/upper/mount.kova").c_str(), 0755);
    const std::string options =
        "lowerdir=/usr/sbin,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    if (mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()) != 0)
        return false;
    return mount("tmpfs", "/run/mount", "tmpfs", 0, "size=1m") == 0 || errno == ENOENT;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    char scratch[] = "/tmp/talvek-pool-mount-XXXXXX";
    const bool made = mkdtemp(scratch) != nullptr;
    g_namespace_ready = made && enter_private_namespace(scratch);
    const int status = RUN_ALL_TESTS();
    if (made) {
        umount2("/usr/sbin", MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }
    return status;
}
