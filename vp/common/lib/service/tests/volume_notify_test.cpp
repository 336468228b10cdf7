#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "private_mounts.h"
#include "service_test_support.h"
#include "vplib/vp_volume_notify.h"

namespace {

using namespace talvek::service::test;
using namespace std::chrono_literals;

// What the handler thread reported, in order, with the reporting thread.
struct Seen {
    std::string what;
    std::thread::id thread;
};
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

qx_result record(const std::string& what)
{
    {
        std::lock_guard guard(g_lock);
        g_seen.push_back({what, std::this_thread::get_id()});
    }
    g_changed.notify_all();
    return qx_success();
}

// Mounts copied from the parent namespace may go while a test runs (their
// mount point removed there): only this test's own volumes count.
std::string g_root;

bool ours(const std::string& path)
{
    return path.rfind(g_root, 0) == 0 || path.rfind("/.Talvek_test_", 0) == 0;
}
// A volume whose appearance holds the handler until released, so that the
// handler lags behind the changes made meanwhile.
std::string g_holding; // under g_lock
bool g_held = false, g_released = false;

qx_result on_appear(const qx_char* path)
{
    if (!ours(path))
        return qx_success();
    std::unique_lock guard(g_lock);
    if (path == g_holding) {
        g_held = true;
        g_changed.notify_all();
        g_changed.wait(guard, [] { return g_released; });
    }
    guard.unlock();
    return record(std::string("appear ") + path);
}
qx_result on_disappear(const qx_char* path)
{
    return ours(path) ? record(std::string("disappear ") + path) : qx_success();
}
qx_result is_pool(const qx_char* name)
{
    // Only the test's own disks: this namespace began as a copy of the
    // machine's, where other tests' pools come and go.
    const std::string_view own(name);
    return qx_success(own == "kovabd77" || own == "kovabd88" || own == "kovabd99" ? QX_CODE_YES : QX_CODE_NO);
}
qx_result pool_mounted(const qx_char* name)
{
    return record(std::string("pool mounted ") + name);
}
qx_result pool_unmounted(const qx_char* name)
{
    return record(std::string("pool unmounted ") + name);
}

class VolumeNotify : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Mounts made here stay in this test's own namespace.
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
        root_.emplace();
        g_root = root_->path() + "/";
        {
            // What an earlier test in this process heard is not this one's.
            std::lock_guard guard(g_lock);
            g_seen.clear();
        }
        talvek::service::set_volume_reactions(on_appear, on_disappear);
        ASSERT_TRUE(qx_succeeded(vp_volume_notify_init(is_pool, pool_mounted, pool_unmounted)));
    }
    void TearDown() override
    {
        // A case that failed while holding the handler must not leave the
        // stop below waiting on it for good.
        release_handler();
        vp_volume_notify_uninit();
        talvek::service::set_volume_reactions(nullptr, nullptr);
        talvek::service::set_mount_table_path(nullptr);
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        root_.reset();
    }
    std::string folder(const std::string& name)
    {
        const std::string path = root_->path() + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    // A tmpfs named `source` at <root>/<name>.
    std::string mount_tmpfs(const std::string& name, const std::string& source = "tmpfs")
    {
        const std::string path = folder(name);
        EXPECT_EQ(mount(source.c_str(), path.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        mounted_.push_back(path);
        return path;
    }
    void unmount(const std::string& path)
    {
        ASSERT_EQ(umount2(path.c_str(), 0), 0) << std::strerror(errno);
        mounted_.erase(std::remove(mounted_.begin(), mounted_.end(), path), mounted_.end());
    }
    // Waits until `what` was reported; its reporting thread.
    static std::optional<std::thread::id> wait_for(const std::string& what)
    {
        std::unique_lock guard(g_lock);
        std::optional<std::thread::id> thread;
        g_changed.wait_for(guard, 20s, [&] {
            for (const Seen& s : g_seen)
                if (s.what == what)
                    thread = s.thread;
            return thread.has_value();
        });
        return thread;
    }
    // Everything reported once the handler has read the table after `action`.
    template <class Action> static std::vector<std::string> after(Action action)
    {
        const unsigned readings = talvek::service::volume_notify_readings();
        action();
        EXPECT_TRUE(talvek::service::volume_notify_wait_readings(readings + 1, 20000));
        // A reading that began before the change finished (a second wake-up
        // of an earlier change) saw nothing: the change's own wake-up brings
        // one more reading at once. Nothing seen yet waits for it a moment.
        bool seen = false;
        {
            std::lock_guard guard(g_lock);
            seen = !g_seen.empty();
        }
        if (!seen)
            talvek::service::volume_notify_wait_readings(talvek::service::volume_notify_readings() + 1, 2000);
        std::lock_guard guard(g_lock);
        std::vector<std::string> out;
        for (const Seen& s : g_seen)
            out.push_back(s.what);
        g_seen.clear();
        return out;
    }
    // Mounts <root>/slow, whose appearance holds the handler, and waits
    // until the handler is held there: what changes meanwhile it reads late.
    void hold_handler()
    {
        {
            std::lock_guard guard(g_lock);
            g_holding = root_->path() + "/slow";
            g_held = g_released = false;
        }
        mount_tmpfs("slow");
        std::unique_lock guard(g_lock);
        ASSERT_TRUE(g_changed.wait_for(guard, 20s, [] { return g_held; }));
    }
    static void release_handler()
    {
        {
            std::lock_guard guard(g_lock);
            g_released = true;
            g_holding.clear();
        }
        g_changed.notify_all();
    }
    std::optional<talvek::testing::TempRoot> root_;
    std::vector<std::string> mounted_;
};

using Events = std::vector<std::string>;

TEST_F(VolumeNotify, MountsUnmountsAndMovesOfVolumes)
{
    const std::string a = root_->path() + "/a", b = root_->path() + "/b";
    EXPECT_EQ(after([&] { mount_tmpfs("a"); }), Events{"appear " + a});
    // Two volumes with one source: each unmount names its own path.
    EXPECT_EQ(after([&] { mount_tmpfs("b"); }), Events{"appear " + b});
    EXPECT_EQ(after([&] { unmount(a); }), Events{"disappear " + a});

    const std::string moved = folder("moved");
    EXPECT_EQ(after([&] {
                  ASSERT_EQ(mount(b.c_str(), moved.c_str(), nullptr, MS_MOVE, nullptr), 0)
                      << std::strerror(errno);
                  mounted_.back() = moved;
              }),
              Events{"appear " + moved});
    EXPECT_EQ(after([&] { unmount(moved); }), Events{"disappear " + moved}) << "the path it was moved to";

    // A loop-mounted disk comes with its device's name.
    const std::string loop = folder("loop");
    std::optional<Mount> disk;
    EXPECT_EQ(after([&] { disk.emplace(loop, root_->path() + "/disk.img", "Loop", false); }),
              Events{"appear " + loop});
    EXPECT_EQ(after([&] { disk.reset(); }), Events{"disappear " + loop});
}

TEST_F(VolumeNotify, BoundFoldersAndHiddenPathsArePassedOver)
{
    const std::string a = mount_tmpfs("a");
    wait_for("appear " + a);
    std::filesystem::create_directories(a + "/inner");
    const std::string bound = folder("bound");
    EXPECT_EQ(after([&] {
                  ASSERT_EQ(mount((a + "/inner").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
                  mounted_.push_back(bound);
              }),
              Events{"appear " + a})
        << "only the earlier event";
    EXPECT_EQ(after([&] { unmount(bound); }), Events{});

    // Members being hidden or shown are mounted under "/.Talvek".
    const std::string hidden = "/.Talvek_test_" + std::to_string(getpid());
    std::filesystem::create_directories(hidden);
    EXPECT_EQ(after([&] {
                  ASSERT_EQ(mount("tmpfs", hidden.c_str(), "tmpfs", 0, "size=64k"), 0);
                  mounted_.push_back(hidden);
              }),
              Events{});
    unmount(hidden);
    rmdir(hidden.c_str());
}

TEST_F(VolumeNotify, PoolDisksReachTheirCallBacksOnThreadsOfTheirOwn)
{
    const std::string probe = mount_tmpfs("probe");
    const auto handler = wait_for("appear " + probe);
    ASSERT_TRUE(handler.has_value());

    // A pool disk mounted by hand.
    const std::string pool = mount_tmpfs("pool", "/dev/kovabd77");
    const auto mounted = wait_for("pool mounted kovabd77");
    ASSERT_TRUE(mounted.has_value());
    EXPECT_NE(*mounted, *handler);
    unmount(pool);
    const auto unmounted = wait_for("pool unmounted kovabd77");
    ASSERT_TRUE(unmounted.has_value());
    EXPECT_NE(*unmounted, *handler);
}

TEST_F(VolumeNotify, IgnoredNamesAndPathsAreSilent)
{
    const std::string quiet = folder("quiet");
    vp_volume_notify_ignore_volume(quiet.c_str());
    vp_volume_notify_ignore_volume("/dev/kovabd88");
    EXPECT_EQ(after([&] { mount_tmpfs("quiet"); }), Events{});
    std::string disk;
    EXPECT_EQ(after([&] { disk = mount_tmpfs("disk", "/dev/kovabd88"); }), Events{});

    // The "/dev/" is dropped on both sides: the unmount is heard again.
    vp_volume_notify_stop_ignoring_volume("kovabd88");
    vp_volume_notify_stop_ignoring_volume(quiet.c_str());
    unmount(disk);
    EXPECT_TRUE(wait_for("pool unmounted kovabd88").has_value());
    // Mounted while ignored, so not in the volumes map: its unmount is no volume news.
    const Events last = after([&] { unmount(quiet); });
    EXPECT_EQ(last, Events{"pool unmounted kovabd88"});
}

TEST_F(VolumeNotify, AnIgnoredVolumeGuardSilencesItsNameForItsScopeOnly)
{
    std::string disk;
    {
        talvek::service::IgnoredVolume quiet("kovabd99");
        talvek::service::IgnoredVolume nothing("");
        EXPECT_EQ(after([&] { disk = mount_tmpfs("disk", "/dev/kovabd99"); }), Events{});
    }
    unmount(disk);
    EXPECT_TRUE(wait_for("pool unmounted kovabd99").has_value());
}

// The service's own mount ends its guard while the handler has not read the
// table yet (a loaded machine): the handler must not hear it as outside news
// when it does.
TEST_F(VolumeNotify, AChangeMadeWhileIgnoredIsSilentWhenTheHandlerReadsItLate)
{
    ASSERT_NO_FATAL_FAILURE(hold_handler());
    auto own_mount = std::async(std::launch::async, [&] {
        talvek::service::IgnoredVolume quiet("kovabd99");
        mount_tmpfs("disk", "/dev/kovabd99");
    });
    // The guard waits for the handler; one that does not ends here, before
    // the handler reads the table again.
    own_mount.wait_for(1s);
    release_handler();
    own_mount.get();
    const std::string probe = mount_tmpfs("probe");
    ASSERT_TRUE(wait_for("appear " + probe).has_value());
    vp_volume_notify_uninit(); // its call-back threads are done
    std::lock_guard guard(g_lock);
    for (const Seen& s : g_seen)
        EXPECT_NE(s.what, "pool mounted kovabd99");
}

// The mount id of the mount at `path` in this namespace, or -1.
int mount_id_at(const std::string& path)
{
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        int id = -1, parent = -1;
        std::string device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path)
            return id;
    }
    return -1;
}

// A volume unmounted and mounted again in place while the handler lags, the
// new mount under another id (other mounts took the old one meanwhile, as on
// a busy machine): the path was gone, then is back; the other order would
// leave a member that is mounted marked missing.
TEST_F(VolumeNotify, AVolumeMountedAgainInPlaceUnderAnotherIdEndsPresent)
{
    const std::string again = mount_tmpfs("again");
    ASSERT_TRUE(wait_for("appear " + again).has_value());
    ASSERT_NO_FATAL_FAILURE(hold_handler());
    // The old id stays taken while the volume is mounted again, then goes.
    // Other processes mount and unmount too (a parallel test run): one may
    // take the freed id ahead of the stand-in and give it back just in time
    // for the new mount, so this goes again until the new id differs.
    const int old_id = mount_id_at(again);
    for (int tries = 0; tries < 50 && mount_id_at(again) == old_id; ++tries) {
        unmount(again);
        const std::string stand_in = mount_tmpfs("stand-in");
        mount_tmpfs("again");
        unmount(stand_in);
    }
    ASSERT_NE(mount_id_at(again), old_id);
    {
        std::lock_guard guard(g_lock);
        g_seen.clear();
    }
    release_handler();
    // Readings come in turn: once the probe is heard, so is the change. The
    // probe may be handed the old id and device number in the same reading:
    // its own source keeps it from passing for the old mount moved.
    const std::string probe = mount_tmpfs("probe", "probe");
    ASSERT_TRUE(wait_for("appear " + probe).has_value());
    std::vector<std::string> about_again;
    {
        std::lock_guard guard(g_lock);
        for (const Seen& s : g_seen)
            if (s.what.size() > again.size() &&
                s.what.compare(s.what.size() - again.size(), again.size(), again) == 0)
                about_again.push_back(s.what);
    }
    EXPECT_EQ(about_again, (Events{"disappear " + again, "appear " + again}));
}

TEST_F(VolumeNotify, StartAndStopCodes)
{
    EXPECT_TRUE(
        qx_is_code(vp_volume_notify_init(is_pool, pool_mounted, pool_unmounted), QX_CODE_INVALID_ARGUMENT));
    vp_volume_notify_uninit();
    vp_volume_notify_uninit(); // only logged
    talvek::service::set_mount_table_path("/proc/self/no-such-table");
    EXPECT_TRUE(qx_is_code(vp_volume_notify_init(is_pool, pool_mounted, pool_unmounted), QX_CODE_IO_ERROR));
    talvek::service::set_mount_table_path(nullptr);
    EXPECT_TRUE(qx_succeeded(vp_volume_notify_init(is_pool, pool_mounted, pool_unmounted)));
}

} // namespace
