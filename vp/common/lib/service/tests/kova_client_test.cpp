// The service's side of the pool file system against a real kova (and
// kovabd) in a private root: argument blocks byte for byte, mounting and
// remounting through the control socket, pool status, disk-full records and
// file locks by path, unmounting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "child_process.h"
#include "kova/kova_mount_request.h"
#include "loopback.h"
#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_messaging.h"
#include "rpc_runtime.h"
#include "service_test_support.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_locked_paths.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_mount.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_bodies.h"

extern char** environ;

namespace {

using namespace talvek::service::test;
using namespace std::chrono_literals;

using talvek::testing::eventually;

struct PathBlockCase {
    const char* name;
    std::uint32_t function;
    const char* path;
    std::vector<std::uint8_t> bytes;
};
void PrintTo(const PathBlockCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<std::uint8_t> text(const char* s)
{
    return std::vector<std::uint8_t>(s, s + std::strlen(s) + 1);
}

class PathBlocks : public ::testing::TestWithParam<PathBlockCase> {};

TEST_P(PathBlocks, AreSentByteForByte)
{
    const QXGUID g = guid_of(0x10);
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(
        qx_succeeded(talvek::service::kova_path_block(GetParam().function, GetParam().path, &g, -2, &block)));
    EXPECT_EQ(block, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathBlocks,
                         ::testing::Values(PathBlockCase{"LockOfAnEmptyPath", 7, "", {1, 0, 0, 0, 0}},
                                           PathBlockCase{"Unlock", 8, "/a", {3, 0, 0, 0, '/', 'a', 0}},
                                           PathBlockCase{"NotifyCarriesTheEventFirst",
                                                         9,
                                                         "/a",
                                                         {0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, '/', 'a', 0}},
                                           PathBlockCase{
                                               "RevalidateOfATenBytePath", 6, "docs/a.txt",
                                               bytes_of({{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                                          0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F},
                                                         {11, 0, 0, 0},
                                                         text("docs/a.txt")})}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KovaCalls, RefusedWithoutSending)
{
    int mib[2] = {0, 0};
    EXPECT_TRUE(qx_is_code(vp_lpc_module_map_id(99, mib), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(vp_SYSCTL_FileObjectLock(nullptr), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(vp_SYSCTL_RevalidateFileHandle(nullptr, nullptr), QX_CODE_INVALID_ARGUMENT));
    std::vector<std::uint8_t> block;
    EXPECT_TRUE(
        qx_is_code(talvek::service::kova_path_block(6, "/a", nullptr, 0, &block), QX_CODE_INVALID_ARGUMENT));
}

using Process = talvek::testing::ChildProcess;

bool serving(const char* socket_name)
{
    struct stat st {};
    const std::string path = talvek::path_of(talvek::PathKind::Run, socket_name);
    return eventually([&] { return stat(path.c_str(), &st) == 0; });
}

bool mounted_at(const std::string& point)
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + point + " ") != std::string::npos &&
            line.find(" - fuse.kova ") != std::string::npos)
            return true;
    return false;
}

class PoolFileSystem : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kova_ = std::make_unique<Process>(KOVA_PROGRAM);
        kovabd_ = std::make_unique<Process>(KOVABD_PROGRAM);
        ASSERT_TRUE(serving(KOVA_MOUNT_SOCKET_NAME));
        ASSERT_TRUE(serving("talvek_fs.lpc"));
        ASSERT_TRUE(serving("talvek_kovabd.lpc"));
        std::this_thread::sleep_for(20ms); // listening follows the bind
        pool_ = store_.pool();
        ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(pool_, "Media")));
        ASSERT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool_, &guid_)));
        add_member("a");
        std::ofstream(members_[0]->path() + "/a.txt") << "text";
    }
    void TearDown() override
    {
        if (!point_.empty() && mounted_at(point_))
            ::umount2(point_.c_str(), MNT_FORCE | MNT_DETACH);
        talvek::service::set_pool_status_query(nullptr);
        kova_.reset();
        kovabd_.reset();
        members_.clear();
    }
    void add_member(const char* name)
    {
        members_.push_back(std::make_unique<Mount>(root() + "/vol/" + name, "size=4m"));
        store_.member(pool_, members_.back()->path());
    }
    static std::string root() { return std::getenv("TALVEK_ROOT"); }
    qx_result mount(const std::string& point, std::uint32_t flags = 0, const char* type = "kova")
    {
        std::uint8_t* table = nullptr;
        qx_result r = vp_GetPoolTableFromPoolDef(nullptr, pool_, &table);
        EXPECT_TRUE(qx_succeeded(r));
        if (qx_failed(r))
            return r;
        point_ = point;
        r = qx_fs_mount(type, "/dev/kovabd0", point.c_str(), flags, &guid_, qx_get_le32(table), table);
        qx_memory_deallocate(table);
        return r;
    }
    std::uint32_t pool_mount_status()
    {
        std::uint32_t status = 0;
        EXPECT_TRUE(qx_succeeded(vp_impl_GetPoolStats(nullptr, pool_, nullptr, nullptr, &status)));
        return status;
    }

    StoreFixture store_;
    std::unique_ptr<Process> kova_, kovabd_;
    std::vector<std::unique_ptr<Mount>> members_;
    VP_POOL_HANDLE pool_ = nullptr;
    QXGUID guid_{};
    std::string point_;
};

TEST_F(PoolFileSystem, MountStatusLocksAndUnmount)
{
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
    EXPECT_EQ(pool_mount_status(), VP_POOL_NOT_MOUNTED);

    // A missing mount point is made 0755 and mounted on.
    const std::string point = root() + "/Volumes/Media";
    std::filesystem::create_directories(root() + "/Volumes");
    const qx_result r = mount(point);
    ASSERT_TRUE(qx_succeeded(r)) << qx_result_code(r);
    struct stat st {};
    ASSERT_TRUE(mounted_at(point));
    ASSERT_EQ(::stat((point + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(pool_mount_status(), VP_POOL_MOUNTED);
    std::uint32_t status = 0;
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_GetPoolStatus(&guid_, &status)));
    EXPECT_EQ(status, VP_POOL_MOUNTED);

    // No disk-full event was recorded for the member yet.
    VP_MEMBER_HANDLE member = nullptr;
    QXGUID member_guid{};
    ASSERT_TRUE(qx_succeeded(vpd_GetMember(pool_, &member)));
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberGUID(member, &member_guid)));
    std::uint64_t disk_full = 0;
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_GetAndResetVolumeDiskFullStatus(&guid_, &member_guid, &disk_full)));
    EXPECT_EQ(disk_full, ~std::uint64_t{0});
    // Writing past the member's space records one event, reported once.
    {
        const int fd = ::open((point + "/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::vector<char> chunk(1 << 20, 'x');
        bool full = false;
        for (int i = 0; i < 8 && !full; ++i)
            full = ::write(fd, chunk.data(), chunk.size()) < 0 && errno == ENOSPC;
        ::close(fd);
        EXPECT_TRUE(full);
    }
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_GetAndResetVolumeDiskFullStatus(&guid_, &member_guid, &disk_full)));
    EXPECT_NE(disk_full, ~std::uint64_t{0});
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_GetAndResetVolumeDiskFullStatus(&guid_, &member_guid, &disk_full)));
    EXPECT_EQ(disk_full, ~std::uint64_t{0}) << "reset by the first query";
    ASSERT_EQ(::truncate((members_[0]->path() + "/a.txt").c_str(), 4), 0);

    const std::string file = point + "/a.txt";
    // The kernel hands the writer's close to kova a moment after close(2):
    // until then the file is in use and its lock refused.
    EXPECT_TRUE(eventually([&] { return qx_succeeded(vp_SYSCTL_FileObjectLock(file.c_str())); }));
    EXPECT_TRUE(qx_failed(vp_SYSCTL_FileObjectLock(file.c_str()))) << "locked twice";
    EXPECT_TRUE(qx_succeeded(vp_SYSCTL_FileObjectNotify(file.c_str(), 2)));
    EXPECT_TRUE(qx_succeeded(vp_SYSCTL_FileObjectUnlock(file.c_str())));
    EXPECT_TRUE(qx_is_code(vp_SYSCTL_FileObjectUnlock(file.c_str()), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_succeeded(vp_SYSCTL_RevalidateFileHandle("a.txt", &guid_)));

    // A second mount on the same point is refused as mount(2) would.
    EXPECT_TRUE(qx_failed(mount(point)));

    // A remount sends the new descriptor: a second member joined.
    add_member("b");
    std::ofstream(members_[1]->path() + "/b.txt") << "text";
    EXPECT_NE(::stat((point + "/b.txt").c_str(), &st), 0);
    const qx_result remounted = mount(point, VP_MOUNT_UPDATE);
    ASSERT_TRUE(qx_succeeded(remounted)) << qx_result_code(remounted);
    EXPECT_TRUE(eventually([&] { return ::stat((point + "/b.txt").c_str(), &st) == 0; }));

    ASSERT_TRUE(qx_succeeded(qx_fs_unmount(point.c_str(), 0)));
    EXPECT_TRUE(eventually([&] { return !mounted_at(point); }));
    EXPECT_TRUE(eventually([&] { return pool_mount_status() == VP_POOL_NOT_MOUNTED; }));
    ASSERT_EQ(::stat(point.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the mount point made for the mount";
}

TEST_F(PoolFileSystem, MountRefusals)
{
    const std::string point = root() + "/Volumes/Media";
    EXPECT_EQ(qx_result_code(mount(point, 0, "ext4")), ENODEV);
    EXPECT_EQ(qx_result_code(mount(root() + "/no/such/parent/Media")), ENOENT);
    EXPECT_TRUE(qx_failed(mount(point, VP_MOUNT_UPDATE))) << "remount of a pool that is not mounted";
    EXPECT_FALSE(mounted_at(point));
    kova_.reset();
    EXPECT_TRUE(qx_failed(mount(point))) << "nobody serves the control socket";
    EXPECT_TRUE(qx_is_code(vp_SYSCTL_Initialize(), QX_CODE_INVALID_ARGUMENT)) << "talvek_fs.lpc is gone";
}

// While kova does not answer, whether a pool is mounted is unknown: removing
// it is refused and nothing changes (its callers are shown it dismounted);
// once kova is back the removal goes on.
TEST_F(PoolFileSystem, RemovingAPoolWhileKovaIsDownKeepsIt)
{
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
    const auto definitions = [] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(vpd_GetVPDDirectory()))
            n += e.path().extension() == ".vpd" ? 1 : 0;
        return n;
    };
    ASSERT_EQ(definitions(), 1u);
    kova_.reset();
    // Callers are shown the pool dismounted; the service's own steps do not know.
    std::uint32_t status = VP_POOL_MOUNTED;
    EXPECT_TRUE(qx_succeeded(vp_impl_GetPoolStatsAsShown(nullptr, pool_, nullptr, nullptr, &status)));
    EXPECT_EQ(status, VP_POOL_NOT_MOUNTED);
    EXPECT_TRUE(qx_failed(vp_impl_GetPoolStats(nullptr, pool_, nullptr, nullptr, &status)));
    VP_POOL_HANDLE pool = pool_;
    EXPECT_TRUE(qx_is_code(vp_impl_RemovePool(nullptr, &pool), QX_CODE_REMOTE_DOWN));
    EXPECT_EQ(pool, pool_);
    EXPECT_EQ(definitions(), 1u);
    QXGUID still{};
    EXPECT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool_, &still)));

    kova_ = std::make_unique<Process>(KOVA_PROGRAM);
    ASSERT_TRUE(serving("talvek_fs.lpc"));
    std::this_thread::sleep_for(20ms); // listening follows the bind
    ASSERT_TRUE(qx_succeeded(vp_impl_RemovePool(nullptr, &pool)));
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(definitions(), 0u);
}

// The service's server on loopback TCP over a mounted pool.
class LockedThroughTheService : public PoolFileSystem {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        PoolFileSystem::SetUp();
        std::ofstream(members_[0]->path() + "/c.txt") << "text";
        ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
        point_ = root() + "/Volumes/Media";
        std::filesystem::create_directories(point_);
        ASSERT_TRUE(qx_succeeded(mount(point_)));
        bodies_ = vp_GetServiceBodies();
        const std::uint16_t port = talvek::testing::net::free_port();
        ASSERT_TRUE(qx_succeeded(InitRPCServer(port, &bodies_, volpool_g_service_stubs, 0, &server_)));
        ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
        enabled_ = true;
        ASSERT_TRUE(qx_succeeded(RpcCreateContext(talvek::testing::net::kLoopback, port, 10000, &context_)));
    }
    void TearDown() override
    {
        RpcCloseContext(context_);
        if (enabled_)
            qx_rpc_disable_mport(VP_RPC_MPORT);
        if (server_ != nullptr)
            UninitRPCServer(server_);
        PoolFileSystem::TearDown();
    }
    // Whether kova holds `path` locked: a lock of our own is refused.
    static bool locked(const std::string& path)
    {
        if (qx_failed(vp_SYSCTL_FileObjectLock(path.c_str())))
            return true;
        vp_SYSCTL_FileObjectUnlock(path.c_str());
        return false;
    }

    talvek::testing::RpcRuntime runtime_{"VP_SERVICE_TEST_LOG"};
    vp_service_bodies bodies_;
    qx_rpc_server_handle server_ = nullptr;
    qx_rpc_parameters* context_ = nullptr;
    bool enabled_ = false;
};

TEST_F(LockedThroughTheService, PathsAreLetGoWhenTheClientConnectionEnds)
{
    const std::string a = point_ + "/a.txt", c = point_ + "/c.txt";
    ASSERT_TRUE(qx_succeeded(vp_rpc_LockFileInDriver(context_, a.c_str())));
    ASSERT_TRUE(qx_succeeded(vp_rpc_LockFileInDriver(context_, c.c_str())));
    EXPECT_TRUE(qx_failed(vp_rpc_LockFileInDriver(context_, a.c_str()))) << "locked twice";
    ASSERT_TRUE(qx_succeeded(vp_rpc_UnlockFileInDriver(context_, c.c_str())));
    EXPECT_TRUE(qx_succeeded(vp_rpc_GenerateFSEventForFile(context_, a.c_str(), 2)));

    // While the connection lives its lock stays.
    EXPECT_EQ(talvek::service::release_locks_of_ended_connections(), 0u);
    EXPECT_TRUE(locked(a));
    EXPECT_FALSE(locked(c));

    // The client's connection ends: the service lets its path go.
    qx_messaging_disconnect_peer(talvek::testing::net::kLoopback);
    EXPECT_TRUE(eventually([&] { return !locked(a); }));
    EXPECT_EQ(talvek::service::release_locks_of_ended_connections(), 0u) << "nothing left recorded";
}

TEST_F(LockedThroughTheService, ALockOfTheServiceItselfIsNotTiedToAConnection)
{
    const std::string a = point_ + "/a.txt";
    ASSERT_TRUE(qx_succeeded(vp_impl_LockFileInDriver(a.c_str())));
    qx_messaging_disconnect_peer(talvek::testing::net::kLoopback);
    EXPECT_EQ(talvek::service::release_locks_of_ended_connections(), 0u);
    EXPECT_TRUE(locked(a));
    EXPECT_TRUE(qx_succeeded(vp_impl_UnlockFileInDriver(a.c_str())));
}

// mount(8) stood in by a runner that does what mount.kova does (the second
// step, on another thread) and then answers as a helper killed at the limit:
// the first step undoes the second and leaves no disk, mount or folder.
VP_POOL_HANDLE g_runner_pool = nullptr;
qx_result second_step_then_time_out(const talvek::service::PoolDiskMountRequest& request, std::string*)
{
    const std::string device = "/dev/" + request.bsd_name;
    qx_result second =
        std::async(std::launch::async, [&] {
            return vplib_mount_pool_internal(g_runner_pool, device.c_str(), request.mount_point.c_str(), 0);
        }).get();
    if (qx_failed(second))
        return second;
    // The pool was mounted and its member hidden before the helper "hung".
    if (!mounted_at(request.mount_point) ||
        !talvek::service::mount_has_hide_option((std::string(std::getenv("TALVEK_ROOT")) + "/vol/a").c_str()))
        return qx_error(QX_CODE_GENERIC);
    return qx_error(QX_CODE_WAIT_TIMED_OUT);
}

TEST_F(PoolFileSystem, AMountPastTheLimitIsUndone)
{
    setenv("LIBMOUNT_UTAB", (root() + "/utab").c_str(), 1);
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
    g_runner_pool = pool_;
    talvek::service::set_pool_disk_mount_runner(second_step_then_time_out);
    const qx_result r = vp_DoMountPool(nullptr, pool_, 0);
    talvek::service::set_pool_disk_mount_runner(nullptr);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_WAIT_TIMED_OUT)) << std::hex << r;

    const std::string point = root() + "/Volumes/Media";
    EXPECT_FALSE(mounted_at(point));
    EXPECT_FALSE(std::filesystem::exists(point));
    // kova hears of the unmount when the kernel ends the session, a moment
    // after umount2 returns.
    EXPECT_TRUE(eventually([&] { return pool_mount_status() == VP_POOL_NOT_MOUNTED; }));
    EXPECT_FALSE(talvek::service::mount_has_hide_option(members_[0]->path().c_str()));
    std::uint32_t disks = 1;
    EXPECT_TRUE(qx_succeeded(qx_lpc_vp_bd_get_device_count(&disks)));
    EXPECT_EQ(disks, 0u);
    qx_char* recorded = nullptr;
    EXPECT_TRUE(qx_succeeded(vpd_GetPoolMountPoint(pool_, &recorded)));
    EXPECT_EQ(recorded, nullptr);
    unsetenv("LIBMOUNT_UTAB");
}

// What a mount reads of its members, per member root: opens of the identity
// file by this process and statvfs calls (the service's statvfs stood in),
// taken in phases. The services of tests running beside this one read the
// identity file of every volume they see, so opens are told apart by
// process: a permission watch on each member's mount (plain open events,
// and inotify's, of one file are merged) whose thread counts each open,
// then allows it.
struct MemberReads {
    std::map<std::string, int> identity_opens;
    std::map<std::string, int> statvfs_calls;
};
std::mutex g_reads_lock;
MemberReads g_reads;

int counted_statvfs(const char* path, struct statvfs* out)
{
    {
        std::lock_guard guard(g_reads_lock);
        ++g_reads.statvfs_calls[path];
    }
    return ::statvfs(path, out);
}

class OpenWatch {
  public:
    explicit OpenWatch(const std::vector<std::unique_ptr<Mount>>& members)
    {
        watch_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (watch_ < 0 || stop_ < 0) {
            error_ = std::string("fanotify_init or eventfd: ") + std::strerror(errno);
            return;
        }
        for (const auto& member : members)
            if (fanotify_mark(watch_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                              member->path().c_str()) != 0) {
                error_ = member->path() + ": " + std::strerror(errno);
                return;
            }
        thread_ = std::thread([this] { serve(); });
    }
    // Closing the watch allows whatever open still waits.
    ~OpenWatch()
    {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
            thread_.join();
        }
        for (const int fd : {watch_, stop_})
            if (fd >= 0)
                ::close(fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    const std::string& error() const { return error_; }

  private:
    void serve()
    {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            ssize_t n = ::read(watch_, buffer, sizeof buffer);
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                 n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                if (event->fd < 0)
                    continue;
                std::error_code ignored;
                const std::filesystem::path opened =
                    std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event->fd), ignored);
                if (event->pid == ::getpid() && opened.filename() == ".VolumeGUID.vpg") {
                    std::lock_guard guard(g_reads_lock);
                    ++g_reads.identity_opens[opened.parent_path().string()];
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                if (::write(watch_, &allow, sizeof allow) != static_cast<ssize_t>(sizeof allow))
                    ADD_FAILURE() << "an open left unanswered: " << std::strerror(errno);
                ::close(event->fd);
            }
        }
    }

    int watch_ = -1;
    int stop_ = -1;
    std::string error_;
    std::thread thread_;
};
std::unique_ptr<OpenWatch> g_open_watch;

// The reads since the last phase.
MemberReads phase()
{
    std::lock_guard guard(g_reads_lock);
    return std::exchange(g_reads, MemberReads{});
}

// Counts the members' reads from here on.
void watch_identity_files(const std::vector<std::unique_ptr<Mount>>& members)
{
    g_open_watch = std::make_unique<OpenWatch>(members);
    ASSERT_EQ(g_open_watch->error(), "");
    phase();
}

void stop_watching()
{
    g_open_watch.reset();
}

// mount(8) stood in by a runner that runs the second step on another thread,
// as mount.kova does, and answers as a helper that succeeded; the first
// step's reads end where it starts.
MemberReads g_first_step_reads;
qx_result second_step_then_success(const talvek::service::PoolDiskMountRequest& request, std::string*)
{
    g_first_step_reads = phase();
    const std::string device = "/dev/" + request.bsd_name;
    return std::async(std::launch::async,
                      [&] {
                          return vplib_mount_pool_internal(g_runner_pool, device.c_str(),
                                                           request.mount_point.c_str(), 0);
                      })
        .get();
}

// Both steps of a mount work on one reading of the pool: the first step reads
// each member's stats once (its identity file and its statvfs), the second
// step takes them and reads no status again (hiding the members reads their
// mount records, which is not counted here).
TEST_F(PoolFileSystem, AMountReadsEachMemberOnce)
{
    setenv("LIBMOUNT_UTAB", (root() + "/utab").c_str(), 1);
    add_member("b");
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
    ASSERT_NO_FATAL_FAILURE(watch_identity_files(members_));
    talvek::service::set_statvfs_function(counted_statvfs);
    g_runner_pool = pool_;
    talvek::service::set_pool_disk_mount_runner(second_step_then_success);
    const qx_result r = vp_impl_MountPool(nullptr, pool_, 0);
    talvek::service::set_pool_disk_mount_runner(nullptr);
    talvek::service::set_statvfs_function(nullptr);
    MemberReads second = phase();
    stop_watching();
    point_ = root() + "/Volumes/Media";
    ASSERT_TRUE(qx_succeeded(r)) << std::hex << r;
    EXPECT_TRUE(mounted_at(point_));
    for (const auto& member : members_) {
        const std::string& path = member->path();
        // The identity file: twice for the member's status (whether it is
        // there, then its contents), once for its owner.
        EXPECT_EQ(g_first_step_reads.identity_opens[path], 3) << path;
        EXPECT_EQ(g_first_step_reads.statvfs_calls[path], 1) << path;
        EXPECT_EQ(second.identity_opens[path], 0)
            << path << ": the second step read the member's status again";
    }
    EXPECT_TRUE(qx_succeeded(vp_impl_UmountPool(nullptr, pool_, 0)));
    unsetenv("LIBMOUNT_UTAB");
}

// A remount reads the pool once too: each member's stats (its identity file
// and its statvfs) serve the availability, the disk's size and the descriptor.
TEST_F(PoolFileSystem, ARemountReadsEachMemberOnce)
{
    setenv("LIBMOUNT_UTAB", (root() + "/utab").c_str(), 1);
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
    g_runner_pool = pool_;
    talvek::service::set_pool_disk_mount_runner(second_step_then_success);
    qx_result r = vp_impl_MountPool(nullptr, pool_, 0);
    talvek::service::set_pool_disk_mount_runner(nullptr);
    point_ = root() + "/Volumes/Media";
    ASSERT_TRUE(qx_succeeded(r)) << std::hex << r;

    // A member joins; the remount hands the pool file system the new descriptor.
    add_member("b");
    std::ofstream(members_[1]->path() + "/b.txt") << "text";
    ASSERT_NO_FATAL_FAILURE(watch_identity_files(members_));
    talvek::service::set_statvfs_function(counted_statvfs);
    r = vp_UpdatePoolPropertiesInDriver(pool_, 0);
    talvek::service::set_statvfs_function(nullptr);
    MemberReads reads = phase();
    stop_watching();
    ASSERT_TRUE(qx_succeeded(r)) << std::hex << r;
    struct stat st {};
    EXPECT_TRUE(eventually([&] { return ::stat((point_ + "/b.txt").c_str(), &st) == 0; }));
    for (const auto& member : members_) {
        const std::string& path = member->path();
        EXPECT_EQ(reads.identity_opens[path], 2) << path; // whether it is there, then its contents
        EXPECT_EQ(reads.statvfs_calls[path], 1) << path;
    }
    EXPECT_TRUE(qx_succeeded(vp_impl_UmountPool(nullptr, pool_, 0)));
    unsetenv("LIBMOUNT_UTAB");
}

TEST_F(PoolFileSystem, ThePoolOfADiskAndItsDevicePath)
{
    ASSERT_TRUE(qx_succeeded(vp_SYSCTL_Initialize()));
    ASSERT_TRUE(qx_succeeded(qx_lpc_vp_bd_create_disk(&guid_, "Media", 1 << 20)));
    EXPECT_TRUE(qx_is_code(vplib_isPool("kovabd0"), QX_CODE_YES));
    EXPECT_TRUE(qx_is_code(vplib_isPool("kovabd9"), QX_CODE_NO));
    VP_POOL_HANDLE found = nullptr;
    EXPECT_TRUE(qx_succeeded(vp_impl_GetPoolByBSDName("kovabd0", &found)));
    EXPECT_EQ(found, pool_);
    // A disk of no loaded pool: QX_CODE_UNEXPECTED, the output left alone.
    const QXGUID stranger = guid_of(0x70);
    ASSERT_TRUE(qx_succeeded(qx_lpc_vp_bd_create_disk(&stranger, "Stranger", 1 << 20)));
    found = nullptr;
    EXPECT_TRUE(qx_is_code(vp_GetPoolByBSDName("kovabd1", &found), QX_CODE_UNEXPECTED));
    EXPECT_EQ(found, nullptr);

    char device[16] = {};
    EXPECT_TRUE(qx_succeeded(vplib_get_pool_device_path(&guid_, device, sizeof device)));
    EXPECT_STREQ(device, "/dev/kovabd0");
    EXPECT_TRUE(qx_is_code(vplib_get_pool_device_path(&guid_, device, 12), QX_CODE_BUFFER_TOO_SMALL));
    qx_lpc_vp_bd_destroy_disk(&stranger);
    qx_lpc_vp_bd_destroy_disk(&guid_);
}

} // namespace
