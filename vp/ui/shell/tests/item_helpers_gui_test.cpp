// The volume and item helpers over the fake service, with tmpfs mounts as
// the members' volumes.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "change_time.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui/shell/item_helpers.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Runs the item and volume helpers against a fake service and real tmpfs mounts, so the file times
// and folders they look at are real. A test makes its volumes first, hands their paths to pool()
// as members, and then puts files on the volumes. The pool's own mount point is just a folder,
// with nothing mounted on it. pool() sets the path that pool_path() and visible() build on, so it
// has to run before them. Mounting needs the rights for it, and each mount is noted so that
// TearDown can undo it.
class ItemHelpers : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_.Started());
        std::filesystem::create_directories(root_.join("etc/talvek")); // the product settings
    }
    void TearDown() override
    {
        // Detached before the base class tears down, so no mount outlives its test; MNT_DETACH
        // takes the volume away even if something still has a file open on it.
        for (const std::string& m : mounts_)
            umount2(m.c_str(), MNT_DETACH);
        GuiTest::TearDown();
    }
    // A tmpfs volume of its own.
    std::string volume(const std::string& name)
    {
        const std::string path = root_.join("Volumes/" + name);
        std::filesystem::create_directories(path);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. The path is noted even if the mount failed; the unmount then fails too, and its
        // result is ignored.
        EXPECT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m"), 0) << name;
        mounts_.push_back(path);
        return path;
    }
    // A file with the given modification time (seconds).
    void file(const std::string& path, time_t mtime = 1700000000)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of this statement, so the write is over before
        // the times are set and cannot move them again.
        std::ofstream(path) << "x";
        // Access and modification time only. The change time cannot be set; this call moves it to
        // the present.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    // A pool "P" mounted at a folder of the root, with these members.
    void* pool(std::vector<FakeMember> members)
    {
        pool_mount_ = root_.join("Volumes/P");
        std::filesystem::create_directories(pool_mount_);
        return service_.AddPool({"P", pool_mount_, VP_POOL_MOUNTED, std::move(members)});
    }
    // Built from bytes, so an item name that is not UTF-8 reaches the helpers unchanged.
    wxString pool_path(const std::string& item) const { return VP::PathFromBytes(pool_mount_ + "/" + item); }
    void* visible(void* p, const std::string& item)
    {
        void* member = nullptr;
        // A failed lookup is recorded here, and the test goes on with whatever member holds.
        EXPECT_TRUE(GetVolumeOfVisibleAmbiguousItem(p, pool_path(item), member)) << item;
        return member;
    }

    FakeService service_;
    std::vector<std::string> mounts_;
    std::string pool_mount_;
};

// Each way of choosing has its own winner here: a has the newest modification time, b the lowest
// priority number, and c the latest change time. A helper that used the wrong one would name the
// wrong member.
TEST_F(ItemHelpers, VisibleFileCopyFollowsTheAmbiguitySetting)
{
    const std::string a = volume("A"), b = volume("B"), c = volume("C");
    void* p =
        pool({{a, VP_MEMBER_TYPE_LOCAL, 2}, {b, VP_MEMBER_TYPE_LOCAL, 1}, {c, VP_MEMBER_TYPE_LOCAL, 3}});
    void* ma = service_.Member(p, 0);
    void* mb = service_.Member(p, 1);
    void* mc = service_.Member(p, 2);
    file(a + "/docs/f.txt", 1750000000);
    file(b + "/docs/f.txt", 1600000000);
    // The pool goes by the change time, not the modification time: c's copy
    // changes in a later second, though its modification time is older.
    ASSERT_TRUE(talvek::testing::wait_past_change_time(b + "/docs/f.txt"));
    file(c + "/docs/f.txt", 1700000000);

    ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    EXPECT_EQ(visible(p, "docs/f.txt"), mb); // priority 1
    ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED));
    EXPECT_EQ(visible(p, "docs/f.txt"), mc); // changed last

    std::set<void*> holders;
    // The holders do not depend on the setting: all three members are listed, not just the one
    // whose copy is visible.
    ASSERT_TRUE(GetVolumesForItem(p, pool_path("docs/f.txt"), holders));
    EXPECT_EQ(holders, (std::set<void*>{ma, mb, mc}));
    // The setting itself accepts 7; it is the lookup that refuses a rule it does not know.
    ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(7));
    void* member = nullptr;
    EXPECT_FALSE(GetVolumeOfVisibleAmbiguousItem(p, pool_path("docs/f.txt"), member));
}

TEST_F(ItemHelpers, TiesGoToTheMemberEarlierInThePool)
{
    // The fake's handles run against the pool's order, so handle order
    // would pick the other member.
    const std::string a = volume("A"), b = volume("B");
    void* p = pool({{a, VP_MEMBER_TYPE_LOCAL, 1}, {b, VP_MEMBER_TYPE_LOCAL, 1}});
    void* first = service_.Member(p, 0);
    // A check on the test itself: unless the first member has the larger handle, choosing by
    // handle would give the same answer as choosing by pool order.
    ASSERT_GT(first, service_.Member(p, 1));
    file(a + "/same.txt", 1700000000);
    file(b + "/same.txt", 1700000000);
    for (const std::uint32_t rule :
         {VP_AMBIGUITY_RESOLUTION_SHOW_FIRST, VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED}) {
        ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(rule));
        EXPECT_EQ(visible(p, "same.txt"), first) << rule;
    }
}

TEST_F(ItemHelpers, FoldersGoByPriorityWhateverTheSetting)
{
    const std::string a = volume("A"), b = volume("B");
    // b has the lower number and has to win, although a's folder is given the later time below.
    void* p = pool({{a, VP_MEMBER_TYPE_LOCAL, 5}, {b, VP_MEMBER_TYPE_LOCAL, 2}});
    ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED));
    // A name that is not UTF-8 is still known for a folder by its own bytes.
    for (const std::string name : {"photos", "ph\xffotos"}) {
        std::filesystem::create_directories(a + "/" + name);
        std::filesystem::create_directories(b + "/" + name);
        // Set after both folders exist, so a's folder is ahead by modification time and not behind
        // by change time; only priority speaks for b.
        const timespec newer[2] = {{1800000000, 0}, {1800000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (a + "/" + name).c_str(), newer, 0), 0);
        std::filesystem::create_directories(pool_mount_ + "/" + name); // what the mounted pool shows
        EXPECT_EQ(visible(p, name), service_.Member(p, 1)) << name;
    }
}

TEST_F(ItemHelpers, OfflineMembersAreSkipped)
{
    const std::string a = volume("A"), b = volume("B");
    // The member with the empty mount point is the offline one. Its priority 0 is the lowest, so
    // it would come first if it were counted. It still takes up index 1, which makes b member 2.
    void* p =
        pool({{a, VP_MEMBER_TYPE_LOCAL, 1}, {"", VP_MEMBER_TYPE_LOCAL, 0}, {b, VP_MEMBER_TYPE_LOCAL, 2}});
    file(a + "/x.txt");
    file(b + "/y.txt");
    std::set<void*> holders;
    ASSERT_TRUE(GetVolumesForItem(p, pool_path("x.txt"), holders));
    EXPECT_EQ(holders, std::set<void*>{service_.Member(p, 0)});
    // The set still holds the member found before and has to come back empty. An item that no
    // member has is a success here, but a failure for the visible-copy lookup below.
    ASSERT_TRUE(GetVolumesForItem(p, pool_path("nowhere.txt"), holders));
    EXPECT_TRUE(holders.empty());
    EXPECT_EQ(visible(p, "y.txt"), service_.Member(p, 2));
    void* member = nullptr;
    EXPECT_FALSE(GetVolumeOfVisibleAmbiguousItem(p, pool_path("nowhere.txt"), member));
    // A member whose mount point cannot be read ends the walk.
    service_.Fail("GetMemberMountPoint", service_.Member(p, 2));
    // The item is on member 0, yet the call fails because of member 2: the walk does not stop at
    // the first holder.
    EXPECT_FALSE(GetVolumesForItem(p, pool_path("x.txt"), holders));
}

TEST_F(ItemHelpers, OnlyMembersHiddenByTheMountClaimTheMountLocation)
{
    const std::string a = volume("A");
    struct Case {
        unsigned type;
        bool hidden;
    };
    const Case cases[] = {{VP_MEMBER_TYPE_LOCAL, true},    {VP_MEMBER_TYPE_OSTRANE, true},
                          {VP_MEMBER_TYPE_QUELLAN, true},  {VP_MEMBER_TYPE_UNKNOWN, true},
                          {VP_MEMBER_TYPE_NETWORK, false}, {VP_MEMBER_TYPE_POOL, false}};
    for (const Case& c : cases) {
        // The same volume is the sole member each time, so only its type can change the answer.
        void* p = service_.AddPool({"T", root_.join("Volumes/T"), VP_POOL_NOT_MOUNTED, {{a, c.type, 1}}});
        EXPECT_EQ(MountPointBelongsToPoolMemberThatWillBeHidden(wxString::FromUTF8(a), p), c.hidden)
            << c.type;
        // The type alone is not enough: a location that is no member's mount point is refused for
        // each type.
        EXPECT_FALSE(MountPointBelongsToPoolMemberThatWillBeHidden(root_.join("Volumes/other"), p));
    }
    // A member whose type cannot be read is passed over.
    void* p = service_.AddPool({"U", "", VP_POOL_NOT_MOUNTED, {{a, VP_MEMBER_TYPE_LOCAL, 1}}});
    service_.Fail("GetMemberType", service_.Member(p, 0));
    // The first case above shows that a local member at this path is claimed, so the false comes
    // from the unreadable type.
    EXPECT_FALSE(MountPointBelongsToPoolMemberThatWillBeHidden(wxString::FromUTF8(a), p));
}

TEST_F(ItemHelpers, MountLocationIsAvailableOnlyWhenNothingIsThere)
{
    std::filesystem::create_directories(root_.join("Volumes/empty"));
    // An existing folder makes the location unavailable even when it is empty.
    EXPECT_FALSE(MountPointIsAvailable(root_.join("Volumes/empty")));
    EXPECT_TRUE(MountPointIsAvailable(root_.join("Volumes/new")));
    EXPECT_FALSE(MountPointIsAvailable(volume("A")));
}

TEST_F(ItemHelpers, DismountAllPoolsGoesOnPastAFailure)
{
    void* first = service_.AddPool({"One", "", VP_POOL_MOUNTED, {}});
    void* failing = service_.AddPool({"Two", "", VP_POOL_MOUNTED, {}});
    void* idle = service_.AddPool({"Three", "", VP_POOL_NOT_MOUNTED, {}});
    void* last = service_.AddPool({"Four", "", VP_POOL_MOUNTED, {}});
    // The failing pool stands between two mounted ones, so the unmount of "Four" shows that the
    // walk went on.
    service_.Fail("UmountPool", failing);
    EXPECT_FALSE(DismountAllPools(true));
    // The failed attempt is listed as well; "Three" is not, since a pool that is not mounted gets
    // no unmount call.
    EXPECT_EQ(service_.Unmounts(),
              (std::vector<std::pair<void*, unsigned>>{
                  {first, VP_UNMOUNT_FORCED}, {failing, VP_UNMOUNT_FORCED}, {last, VP_UNMOUNT_FORCED}}));
    EXPECT_EQ(service_.PoolStatus(first), VP_POOL_NOT_MOUNTED);
    EXPECT_EQ(service_.PoolStatus(last), VP_POOL_NOT_MOUNTED);
    EXPECT_EQ(service_.PoolStatus(idle), VP_POOL_NOT_MOUNTED);
    // Without the failing pool, all goes (not forced).
    service_.SetPoolStatus(failing, VP_POOL_NOT_MOUNTED);
    // Only "One" is mounted now. The unmount failure set for "Two" no longer matters, because that
    // pool is skipped.
    service_.SetPoolStatus(first, VP_POOL_MOUNTED);
    EXPECT_TRUE(DismountAllPools(false));
    EXPECT_EQ(service_.Unmounts().back(), (std::pair<void*, unsigned>{first, 0u}));
    // A pool whose status cannot be read counts as a failure too.
    service_.Fail("GetPoolStats", idle);
    // No pool is mounted at this point, so the unreadable status is the only thing that can make
    // this false.
    EXPECT_FALSE(DismountAllPools(false));
}

TEST_F(ItemHelpers, ServiceThatDoesNotAnswerIsReported)
{
    EXPECT_TRUE(ServiceIsRunning(true));
    // No service behind the API any more.
    qx_rpc_parameters* const saved = VP::g_hServiceFastRpcContext;
    // This pointer is shared by the whole process and is put back at the end. The checks in
    // between are EXPECTs, so a failing one does not return before that.
    VP::g_hServiceFastRpcContext = nullptr;
    // Queued beforehand, because the call below does not return until its box is answered.
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_FALSE(ServiceIsRunning(true));
    const DialogRecord box = script_.Last();
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text,
              "Operation failed because Talvek service is not running. Restart your computer and try again.");
    EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
    EXPECT_NE(box.style & wxICON_ERROR, 0);
    EXPECT_FALSE(ServiceIsRunning(false)); // and no box
    VP::g_hServiceFastRpcContext = saved;
}

} // namespace
} // namespace VP_UI::testing
