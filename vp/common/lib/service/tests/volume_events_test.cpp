#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "private_mounts.h"
#include "qx/qx_log.h"
#include "service_test_support.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_volume_events.h"
#include "vplib/vp_volume_notify.h"
#include "vplib/vp_volumes.h"

namespace {

using namespace talvek::service::test;
using namespace std::chrono_literals;

// Copies the raw bytes with an explicit length, so a zero byte inside a GUID does not cut the key
// short. The key serves for comparing and ordering, not for printing.
std::string key_of(const QXGUID& g)
{
    return std::string(reinterpret_cast<const char*>(g.bytes), sizeof g.bytes);
}

// EXPECT records a failure without leaving the function, so a failed lookup still returns the
// zero-filled GUID and the test runs on.
QXGUID guid_of_pool(VP_POOL_HANDLE pool)
{
    QXGUID g{};
    EXPECT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool, &g)));
    return g;
}

std::uint32_t online_members(VP_POOL_HANDLE pool)
{
    std::uint32_t n = 0;
    vpd_GetNumberOfOnlineMembers(pool, &n);
    return n;
}

// The pool mount code as far as these tests need it: which pools are mounted,
// and what was asked of it.
struct PoolMountStandIn {
    // Guards the fields below. The mutex is not recursive, so code that holds it must not call
    // set_mounted, status_query or the fixture's mounts().
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> mounted;       // pool GUIDs
    std::vector<std::uint32_t> mounts;   // online members at each mount
    std::vector<std::uint32_t> remounts; // online members at each remount
    std::vector<std::uint32_t> unmount_flags;
    // While set, a remount fails before anything is recorded and without waking waiters.
    bool refuse_remount = false;

    // Returns false if `done` is still false after 20 seconds. `done` runs with the lock held, so
    // it reads the fields directly and must not lock again.
    template <class Done> bool wait(Done done)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 20s, done);
    }
};
PoolMountStandIn* g_stand_in = nullptr;

qx_result status_query(const QXGUID& pool, std::uint32_t* status)
{
    std::lock_guard guard(g_stand_in->lock);
    *status = g_stand_in->mounted.count(key_of(pool)) != 0 ? VP_POOL_MOUNTED : VP_POOL_NOT_MOUNTED;
    return qx_success();
}

void set_mounted(VP_POOL_HANDLE pool, bool mounted)
{
    vpd_SetPoolMountPoint(pool, mounted ? "/Volumes/Pool" : nullptr);
    const std::string key =
        key_of(guid_of_pool(pool)); // the store's lock before the stand-in's, never inside
    std::lock_guard guard(g_stand_in->lock);
    if (mounted)
        g_stand_in->mounted.insert(key);
    else
        g_stand_in->mounted.erase(key);
}

// The pool is marked mounted before the mount is recorded, so a test woken by the new entry in
// `mounts` also finds the pool mounted. set_mounted takes the lock itself and therefore stays
// outside the guarded block.
qx_result mount_stand_in(void*, VP_POOL_HANDLE pool, std::uint32_t)
{
    const std::uint32_t online = online_members(pool);
    set_mounted(pool, true);
    {
        std::lock_guard guard(g_stand_in->lock);
        g_stand_in->mounts.push_back(online);
    }
    g_stand_in->changed.notify_all();
    return qx_success();
}

// Same order as the mount: the state changes first, then the record, then the wake-up.
qx_result unmount_stand_in(void*, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    set_mounted(pool, false);
    {
        std::lock_guard guard(g_stand_in->lock);
        g_stand_in->unmount_flags.push_back(flags);
    }
    g_stand_in->changed.notify_all();
    return qx_success();
}

// A pool whose last online member went is unmounted by the remount.
qx_result remount_stand_in(VP_POOL_HANDLE pool)
{
    const std::uint32_t online = online_members(pool);
    {
        std::lock_guard guard(g_stand_in->lock);
        if (g_stand_in->refuse_remount)
            return qx_error(QX_CODE_MOUNT_FAILED);
        g_stand_in->remounts.push_back(online);
    }
    if (online == 0)
        set_mounted(pool, false);
    // Comes after the possible unmount, because a waiter may be testing for `mounted` to be empty;
    // a wake-up before that change could leave it waiting until the timeout.
    g_stand_in->changed.notify_all();
    return qx_success();
}

// Member sizes the monitor sees, by mount path.
std::mutex g_sizes_lock;
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> g_sizes; // total, used

// The real call goes first, so a path that is gone still fails. For a listed path a block size of
// 1 turns block counts into bytes: {1000, 501} gives 1000 blocks with 499 available, hence 501
// used. An entry's used bytes must not exceed its total, or the unsigned subtraction wraps.
int sized_statvfs(const char* path, struct statvfs* out)
{
    const int r = ::statvfs(path, out);
    std::lock_guard guard(g_sizes_lock);
    auto found = g_sizes.find(path);
    if (r == 0 && found != g_sizes.end()) {
        out->f_frsize = 1;
        out->f_blocks = found->second.first;
        out->f_bavail = found->second.first - found->second.second;
    }
    return r;
}

// All bits set stands for "no event". A test stores another value to have the next query report
// one.
std::atomic<std::uint64_t> g_disk_full_event{~std::uint64_t{0}};

// The GUIDs are ignored, so whichever member is asked first takes the event, and later queries
// find none until a test sets it again.
qx_result disk_full_query(const QXGUID*, const QXGUID*, std::uint64_t* value)
{
    *value = g_disk_full_event.exchange(~std::uint64_t{0}); // read and reset, as the driver does
    return qx_success();
}

class VolumeEvents : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Comes before any mount is made, so the test's volumes stay out of the machine's own
        // mount table.
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
        store_ = std::make_unique<StoreFixture>();
        // The variable has to be set by now, since a std::string cannot be assigned from a null
        // pointer.
        root_ = std::getenv("TALVEK_ROOT");
        std::filesystem::create_directories(root_ + "/var/log");
        ASSERT_FALSE(qx_failed(qx_log_init()));
        // The URL names no root, while user_lines reads the same log below root_.
        ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
        g_stand_in = &stand_in_;
        talvek::service::set_pool_status_query(status_query);
        talvek::service::set_pool_mount(mount_stand_in);
        talvek::service::set_pool_unmount(unmount_stand_in);
        talvek::service::set_pool_remount_function(remount_stand_in);
        talvek::service::set_statvfs_function(sized_statvfs);
        talvek::service::set_disk_full_query(disk_full_query);
        talvek::service::set_automount_polling(5, 1000000);
    }
    void TearDown() override
    {
        vp_StopAutoMountThreads();
        talvek::service::set_pool_status_query(nullptr);
        talvek::service::set_pool_mount(nullptr);
        talvek::service::set_pool_unmount(nullptr);
        talvek::service::set_pool_remount_function(nullptr);
        talvek::service::set_statvfs_function(nullptr);
        talvek::service::set_disk_full_query(nullptr);
        talvek::service::set_automount_polling(300, 16667);
        g_stand_in = nullptr;
        // The volumes are mounted below root_, so they are unmounted before the store is let go.
        mounts_.clear();
        qx_userlog_uninit();
        qx_log_uninit();
        store_.reset();
    }
    // The mount is owned by mounts_ and lasts until that is cleared; the caller gets only its
    // path.
    std::string volume(const std::string& name)
    {
        mounts_.push_back(std::make_unique<Mount>(root_ + "/vol/" + name));
        return mounts_.back()->path();
    }
    VP_POOL_HANDLE pool(const char* name, std::int32_t automount)
    {
        const VP_POOL_HANDLE p = StoreFixture::pool();
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolName(p, name)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolAutomountPreferenceForCurrentMachine(p, automount)));
        return p;
    }
    // Counts occurrences since the log began, not since the last call, so expected values grow
    // through a test. A message counts once as long as it contains the text once.
    std::size_t user_lines(const std::string& text) const
    {
        const std::string log = read_file(root_ + "/var/log/talvek.log");
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // Returns a copy, so the caller can compare it without the lock. Calling it from a wait
    // predicate would deadlock.
    std::vector<std::uint32_t> mounts()
    {
        std::lock_guard guard(stand_in_.lock);
        return stand_in_.mounts;
    }

    PoolMountStandIn stand_in_;
    std::unique_ptr<StoreFixture> store_;
    std::string root_;
    std::vector<std::unique_ptr<Mount>> mounts_;
};

TEST(SoftLimit, PassedWithoutOverflow)
{
    // With a total this large, multiplying by the percentage before dividing would overflow 64
    // bits. The limit itself does not count as passed: 50 percent of 1000 is 500, so 500 used is
    // false and 501 is true. The cases divide kMax by 100 first so that their own arithmetic stays
    // in range.
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::uint32_t percent;
        std::uint64_t total, used;
        bool passed;
    } cases[] = {
        {"exactly at the limit", 50, 1000, 500, false},
        {"one byte over", 50, 1000, 501, true},
        {"rounded down limit", 33, 100, 33, false},
        {"a full large volume at 100 percent", 100, kMax, kMax, false},
        {"large volume over 90 percent", 90, kMax, kMax / 100 * 95, true},
        {"large volume under 90 percent", 90, kMax, kMax / 100 * 85, false},
        {"a limit above 100 percent", 4000000000u, kMax / 2, kMax, false},
        {"limit 0 and anything used", 0, 1000, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(talvek::service::soft_limit_passed(c.percent, c.total, c.used), c.passed) << c.name;
}

TEST_F(VolumeEvents, MonitorTellsSoftLimitAndFullMembersOnce)
{
    const VP_POOL_HANDLE media = pool("Media", 1), idle = pool("Idle", 1);
    const std::string a = volume("a"), b = volume("b");
    const VP_MEMBER_HANDLE member = store_->member(media, a);
    store_->member(media, 0x40); // offline
    store_->member(idle, b);
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSoftLimit(member, 50)));
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedName(member, "Alpha")));
    set_mounted(media, true); // idle stays unmounted
    // Completely full, so a monitor that looked at unmounted pools would have something to tell
    // about this one.
    g_sizes[b] = {1000, 1000};

    // The sizes lock is released before the pass, because sized_statvfs takes it during the pass.
    const auto pass_with_used = [&](std::uint64_t used) {
        {
            std::lock_guard guard(g_sizes_lock);
            g_sizes[a] = {1000, used};
        }
        talvek::service::monitor_pass();
        return user_lines("Member Alpha of pool Media has reached its soft limit.");
    };
    // The limit is 50 percent of 1000, so 500. The running counts 0, 1, 1, 1, 2 show that a
    // message marks the crossing, and that falling back to 500 makes the next crossing count anew.
    EXPECT_EQ(pass_with_used(500), 0u) << "exactly at the limit";
    EXPECT_EQ(pass_with_used(501), 1u);
    EXPECT_EQ(pass_with_used(900), 1u) << "told once";
    EXPECT_EQ(pass_with_used(500), 1u) << "fell back, silently";
    EXPECT_EQ(pass_with_used(501), 2u) << "passed again";

    // Full twice in a row: one line; the record is the used bytes then.
    g_disk_full_event = 1;
    // Each pass uses up the event, so it is set again before the second one. Usage is still 501
    // from the last call above, which is the value recorded.
    talvek::service::monitor_pass();
    g_disk_full_event = 1;
    talvek::service::monitor_pass();
    EXPECT_EQ(user_lines("Member Alpha of pool Media is full."), 1u);
    std::uint64_t record = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberFull(member, &record)));
    EXPECT_EQ(record, 501u);
    // 400 is below the recorded 501, so the record returns to all bits set, meaning none. That is
    // why the next full event is told again.
    pass_with_used(400); // files deleted: the record goes
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberFull(member, &record)));
    EXPECT_EQ(record, ~std::uint64_t{0});
    g_disk_full_event = 1;
    pass_with_used(400);
    EXPECT_EQ(user_lines("Member Alpha of pool Media is full."), 2u);

    // Neither the offline member nor the unmounted pool's full member is told.
    EXPECT_EQ(user_lines("of pool Idle"), 0u);
    // Two soft limit messages and two full messages make up the four; any other member's message
    // would raise the count.
    EXPECT_EQ(user_lines("Member "), 4u);
}

TEST_F(VolumeEvents, MonitorThreadPassesUntilItsStopFlag)
{
    const VP_POOL_HANDLE media = pool("Media", 1);
    const std::string a = volume("a");
    const VP_MEMBER_HANDLE member = store_->member(media, a);
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSoftLimit(member, 10)));
    set_mounted(media, true);
    // The limit is 10 percent of 1000, so 900 used is already past it on the first pass.
    g_sizes[a] = {1000, 900};

    std::atomic<std::uint32_t> stop{0};
    std::mutex running;
    // The context holds pointers to `stop` and `running`, so both must outlive the thread; the
    // join below sees to that.
    VP_LOG_THREAD_CONTEXT context{&stop, &running};
    std::thread monitor(vp_LogThreadProc, &context);
    // The first pass comes at once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The loop gives up at the deadline, and the check after it then reports the missing message.
    while (user_lines("has reached its soft limit.") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(user_lines("has reached its soft limit."), 1u);
    EXPECT_FALSE(running.try_lock()) << "held while the thread runs";
    stop = 1;
    monitor.join(); // within its 50 ms stop check, not the 5 s pass interval
    EXPECT_TRUE(running.try_lock());
    running.unlock();
}

TEST_F(VolumeEvents, AutomountWaitsForEveryMemberThenMountsOnce)
{
    const VP_POOL_HANDLE p = pool("Three", 1);
    std::vector<std::string> paths = {volume("m1"), volume("m2"), volume("m3")};
    for (const std::string& path : paths) {
        // The member is made while its volume is there and then taken offline in the store alone,
        // without the event handler. All three thus start offline, and the appearances below have
        // something to bind.
        store_->member(p, path);
        vpd_VolumeDisappear(path.c_str());
    }
    ASSERT_EQ(online_members(p), 0u);
    for (const std::string& path : paths)
        EXPECT_TRUE(qx_is_code(vp_OnVolumeAppear(path.c_str()), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    ASSERT_TRUE(stand_in_.wait([&] { return !stand_in_.mounts.empty(); }));
    // Stopped before the records are read, so no thread can add a mount after the comparison.
    vp_StopAutoMountThreads();
    EXPECT_EQ(mounts(), std::vector<std::uint32_t>{3}) << "one mount, with all three online";
    // Starts at 1 so that the 0 expected below has to come from the store.
    std::int32_t running = 1;
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolAutomountThreadPreferenceForCurrentMachine(p, &running)));
    EXPECT_EQ(running, 0);
}

TEST_F(VolumeEvents, PreferenceZeroNeverAutomounts)
{
    const VP_POOL_HANDLE p = pool("Manual", 0);
    const std::string path = volume("m");
    store_->member(p, path);
    vpd_VolumeDisappear(path.c_str());
    EXPECT_TRUE(qx_is_code(vp_OnVolumeAppear(path.c_str()), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    // Ends any automount thread before the check, so a mount cannot slip in after it.
    vp_StopAutoMountThreads();
    EXPECT_TRUE(mounts().empty());
    EXPECT_EQ(online_members(p), 1u) << "the member is bound all the same";
}

TEST_F(VolumeEvents, AutomountThreadEndsWhenItsPoolGoesOrTheHostStops)
{
    VP_POOL_HANDLE p = pool("Waiting", 1);
    const std::string here = volume("here");
    store_->member(p, here);
    // With this member missing the pool stays incomplete, which keeps its thread polling instead
    // of mounting.
    store_->member(p, 0x50); // never comes
    vpd_VolumeDisappear(here.c_str());
    ASSERT_TRUE(qx_succeeded(vp_OnVolumeAppear(here.c_str())));
    // Of two threads for one pool, the one that finds the flag set ends at once.
    ASSERT_TRUE(qx_succeeded(talvek::service::start_automount_thread(guid_of_pool(p))));
    // A reload takes the pool away: the threads find no pool and end.
    ASSERT_TRUE(qx_succeeded(vpd_RemovePool(&p, true)));
    // The threads are waited for rather than stopped, since they have to end by themselves once
    // the pool is gone.
    EXPECT_TRUE(talvek::service::wait_for_automount_threads(20000));
    EXPECT_TRUE(mounts().empty());

    // A thread that polls for long is ended by the stop too.
    talvek::service::set_automount_polling(300, 16667);
    const VP_POOL_HANDLE q = pool("Long", 1);
    const std::string there = volume("there");
    store_->member(q, there);
    store_->member(q, 0x60);
    vpd_VolumeDisappear(there.c_str());
    ASSERT_TRUE(qx_succeeded(vp_OnVolumeAppear(there.c_str())));
    vp_StopAutoMountThreads();
    EXPECT_TRUE(mounts().empty());
}

TEST_F(VolumeEvents, MountAllAndDismountAll)
{
    // Each pool stands for one case: online without the preference, all members missing, no
    // members, online with the preference, and mounted beforehand.
    const VP_POOL_HANDLE online = pool("Online", 0), offline = pool("Offline", 1), empty = pool("Empty", 1);
    const VP_POOL_HANDLE preferred = pool("Preferred", 1), already = pool("Already", 1);
    store_->member(online, volume("o"));
    store_->member(offline, 0x70);
    store_->member(preferred, volume("p"));
    store_->member(already, volume("a"));
    set_mounted(already, true);
    (void)empty;

    // With "Preserve mount state" on, only the preference counts.
    ASSERT_TRUE(VP::SetPreserveMountStateSetting(true));
    EXPECT_TRUE(qx_succeeded(vp_MountAllPools(nullptr)));
    // Only "Preferred" is mounted. "Online" lacks the preference, "Offline" and "Empty" have no
    // online member, and "Already" was marked mounted directly, which leaves no entry in `mounts`.
    EXPECT_EQ(mounts().size(), 1u);
    EXPECT_EQ(user_lines("Pool Offline was not mounted because all of its members are missing."), 1u);

    ASSERT_TRUE(VP::SetPreserveMountStateSetting(false));
    EXPECT_TRUE(qx_succeeded(vp_MountAllPools(nullptr)));
    // The count includes the first round, so "Online" is the one pool added here. Mounting it also
    // turned its automount preference from 0 to 1, as checked next.
    EXPECT_EQ(mounts().size(), 2u) << "the pool with an online member, whatever its preference";
    std::int32_t automount = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolAutomountPreferenceForCurrentMachine(online, &automount)));
    EXPECT_EQ(automount, 1);

    EXPECT_TRUE(qx_succeeded(vp_DismountAllPools()));
    std::lock_guard guard(stand_in_.lock);
    // Three pools are mounted by now, "Already", "Preferred" and "Online", and each is unmounted
    // once with flags 1.
    EXPECT_EQ(stand_in_.unmount_flags, (std::vector<std::uint32_t>{1, 1, 1}));
    EXPECT_TRUE(stand_in_.mounted.empty());
}

TEST_F(VolumeEvents, MembersOfAMountedPoolComeAndGo)
{
    const VP_POOL_HANDLE p = pool("Live", 1);
    const std::string a = volume("a"), b = volume("b");
    const VP_MEMBER_HANDLE member_a = store_->member(p, a);
    store_->member(p, b);
    set_mounted(p, true);

    VP_POOL_HANDLE found = nullptr;
    VP_MEMBER_HANDLE member = nullptr;
    EXPECT_TRUE(qx_is_code(vp_FindVolumeInPools(a.c_str(), &found, &member), QX_CODE_VOLUME_FOUND));
    EXPECT_EQ(found, p);
    EXPECT_EQ(member, member_a);
    // `found` still holds the pool from the search before, so this also shows that a miss clears
    // it.
    EXPECT_TRUE(qx_is_code(vp_FindVolumeInPools("/nowhere", &found, &member), QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(qx_is_code(vp_FindVolumeInPools(nullptr, &found, &member), QX_CODE_INVALID_ARGUMENT));

    EXPECT_TRUE(qx_succeeded(vp_OnVolumeDisappear(a.c_str())));
    EXPECT_TRUE(qx_is_code(vp_OnVolumeAppear(a.c_str()), QX_CODE_MEMBER_OF_MOUNTED_POOL));
    {
        std::lock_guard guard(stand_in_.lock);
        // One member was left online when the first went, and two were online after it came back.
        EXPECT_EQ(stand_in_.remounts, (std::vector<std::uint32_t>{1, 2}));
        stand_in_.refuse_remount = true;
    }
    // A failed update forgets the volume again, so the next event can bind it.
    vpd_VolumeDisappear(a.c_str());
    EXPECT_TRUE(qx_is_code(vp_OnVolumeAppear(a.c_str()), QX_CODE_MOUNT_FAILED));
    // Only the second member counts: the first was bound for the refused remount and then released
    // again.
    EXPECT_EQ(online_members(p), 1u);

    // An empty path: members whose volume went without an event are dropped.
    {
        std::lock_guard guard(stand_in_.lock);
        stand_in_.refuse_remount = false;
    }
    // The volume goes without any event, so the store still counts its member as online until the
    // call with the empty path.
    mounts_.clear();
    std::filesystem::remove_all(root_ + "/vol");
    EXPECT_TRUE(qx_succeeded(vp_OnVolumeDisappear("")));
    EXPECT_EQ(online_members(p), 0u);
    std::lock_guard guard(stand_in_.lock);
    EXPECT_EQ(stand_in_.remounts.back(), 0u);
    EXPECT_TRUE(stand_in_.mounted.empty()) << "the last member gone, the pool is unmounted";
}

TEST_F(VolumeEvents, EndToEndWithTheWatcher)
{
    // Each member is a tmpfs kept at a stash and bound whole to its place, so
    // its identity file survives being detached.
    const VP_POOL_HANDLE p = pool("Watched", 1);
    std::vector<std::string> places;
    for (const char* name : {"one", "two"}) {
        const std::string stash = volume(std::string("stash-") + name);
        const std::string place = root_ + "/vol/" + name;
        std::filesystem::create_directories(place);
        // Bound before the member is made, so that what the member writes lands on the stash's
        // tmpfs and not in the plain folder underneath.
        ASSERT_EQ(mount(stash.c_str(), place.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        store_->member(p, place);
        places.push_back(place);
    }
    // Flags 0 make a busy mount fail instead of being detached lazily. ASSERT in a lambda leaves
    // only the lambda, so the test itself goes on after a failure.
    const auto detach = [](const std::string& place) { ASSERT_EQ(umount2(place.c_str(), 0), 0); };
    const auto attach = [&](std::size_t i) {
        const std::string stash = root_ + "/vol/stash-" + (i == 0 ? "one" : "two");
        ASSERT_EQ(mount(stash.c_str(), places[i].c_str(), nullptr, MS_BIND, nullptr), 0);
    };
    const auto remounts = [&] {
        std::lock_guard guard(stand_in_.lock);
        return stand_in_.remounts;
    };
    set_mounted(p, true);
    // The reactions are in place before the watcher starts, so its first news already reaches
    // them.
    talvek::service::set_volume_reactions(vp_OnVolumeAppear, vp_OnVolumeDisappear);
    ASSERT_TRUE(qx_succeeded(vp_volume_notify_init(nullptr, nullptr, nullptr)));

    detach(places[0]);
    EXPECT_TRUE(stand_in_.wait([&] { return stand_in_.remounts == std::vector<std::uint32_t>{1}; }))
        << "remounted without it";
    attach(0);
    EXPECT_TRUE(stand_in_.wait([&] {
        return stand_in_.remounts == std::vector<std::uint32_t>{1, 2};
    })) << "and with it again";
    detach(places[0]);
    detach(places[1]);
    // Taking both away adds remounts with one and then no member online; the last one unmounts the
    // pool.
    EXPECT_TRUE(stand_in_.wait([&] { return stand_in_.mounted.empty(); })) << "the last member gone";
    attach(0);
    attach(1);
    // The pool is unmounted by now, so the returning volumes lead to one automount with both
    // online and to no further remount.
    EXPECT_TRUE(stand_in_.wait([&] { return stand_in_.mounts == std::vector<std::uint32_t>{2}; }))
        << "automounted once both are back";
    // The watcher is stopped before the count is read. The four remounts saw 1, 2, 1 and 0 members
    // online.
    vp_volume_notify_uninit();
    talvek::service::set_volume_reactions(nullptr, nullptr);
    EXPECT_EQ(remounts().size(), 4u);
    // mounts_ owns only the stashes, so the bind mounts made by hand are taken down here, before
    // TearDown unmounts the stashes.
    for (const std::string& place : places)
        umount2(place.c_str(), MNT_DETACH);
}

} // namespace
