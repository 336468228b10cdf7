/*
 * Runs the service's pool operations against a real definition store in a private root: loading,
 * scanning, importing, adding and removing, and wiping the product's files. Volumes are tmpfs
 * mounts, and the enumerator is replaced so that only mounts inside that root are seen. Other
 * replaceable hooks stand for the mount status, the unmount and the reconnect pass. They are
 * process-wide and are reset after each test. A volume's identity file names its owning pool, so
 * many tests play the definition on disk, the loaded pool and the identity file against each
 * other. Two tests remove all pools while other threads read the store, to show that no lock order
 * hangs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/mountinfo.h"
#include "platform/paths.h"
#include "qx/qx_log.h"
#include "service_test_support.h"
#include "vplib/vp_busy_list.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_product.h"
#include "vplib/vp_service_bodies.h"
#include "vplib/vp_service_rpc.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_stored_credentials.h"
#include "vplib/vp_volume_environment.h"
#include "vplib/vp_volumes.h"

namespace {

using namespace talvek::service::test;
namespace fs = std::filesystem;

// The enumeration sees only the volumes mounted inside the private root,
// in mount order.
qx_result root_volumes(void*, QX_VP_VOLUMES_INFO_TABLE** table, std::uint32_t flags)
{
    std::vector<talvek::MountEntry> all;
    if (!talvek::read_mountinfo(&all))
        return qx_error(QX_CODE_UNEXPECTED);
    // The slash at the end keeps out the root itself and neighbours that merely begin with the
    // same name, such as "/tmp/ab" beside "/tmp/a".
    const std::string root = std::string(std::getenv("TALVEK_ROOT")) + "/";
    std::vector<talvek::MountEntry> mine;
    for (const auto& m : all)
        if (m.mount_point.rfind(root, 0) == 0)
            mine.push_back(m);
    return vp_enum_volumes_of(mine, table, flags);
}

// A successful enumeration that finds nothing, which leaves a member's suggested path as the way
// to bind it.
qx_result no_volumes(void*, QX_VP_VOLUMES_INFO_TABLE** table, std::uint32_t flags)
{
    return vp_enum_volumes_of({}, table, flags);
}

// Answers mounted for whatever pool is asked about, so a removal has to be refused.
qx_result reports_mounted(const QXGUID&, std::uint32_t* status)
{
    *status = VP_POOL_MOUNTED;
    return qx_success();
}

// Takes ownership of the string from the store and frees it. A member that is not bound has a null
// path and comes back as "", which the scan test compares against.
std::string mount_path_of(VP_MEMBER_HANDLE member)
{
    qx_char* raw = nullptr;
    EXPECT_TRUE(qx_succeeded(vpd_GetMemberMountPath(member, &raw)));
    qx_memory_ptr<qx_char> path(raw);
    return path ? path.get() : "";
}

std::vector<VP_MEMBER_HANDLE> members_of(VP_POOL_HANDLE pool)
{
    std::vector<VP_MEMBER_HANDLE> out;
    // The handle is both cursor and result: null asks for the first member, and passing a member
    // asks for the next. A failure or null ends the walk.
    for (VP_MEMBER_HANDLE m = nullptr; qx_succeeded(vpd_GetMember(pool, &m)) && m != nullptr;)
        out.push_back(m);
    return out;
}

std::vector<VP_POOL_HANDLE> pools()
{
    std::vector<VP_POOL_HANDLE> out;
    for (VP_POOL_HANDLE p = nullptr; qx_succeeded(vpd_GetPool(&p)) && p != nullptr;)
        out.push_back(p);
    return out;
}

QXGUID pool_guid(VP_POOL_HANDLE pool)
{
    QXGUID g{};
    EXPECT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool, &g)));
    return g;
}

QXGUID volume_owner(const std::string& path)
{
    // Both GUIDs start zeroed so that the returned value is defined even when the lookup fails.
    // The result is dropped because callers compare the owner with the GUID they expect.
    QXGUID volume{}, owner{};
    (void)vpd_GetMemberInfoForVolume(path.c_str(), &volume, &owner, nullptr, nullptr);
    return owner;
}

bool same(const QXGUID& a, const QXGUID& b)
{
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

class PoolLifecycle : public ::testing::Test {
  protected:
    void SetUp() override { talvek::service::set_volume_enumerator(root_volumes); }
    void TearDown() override
    {
        // A hook left in place would act in the next test too, and the counting hooks would then
        // write through a pointer to a local variable that is gone.
        talvek::service::set_volume_enumerator(nullptr);
        talvek::service::set_pool_status_query(nullptr);
        talvek::service::set_pool_unmount(nullptr);
        talvek::service::set_network_reconnect_pass(nullptr);
        mounts_.clear();
    }
    std::string root() const { return std::getenv("TALVEK_ROOT"); }
    std::string definitions() const { return vpd_GetVPDDirectory(); }
    // Mounts a tmpfs below the root, where root_volumes finds it. The mount lasts until TearDown.
    std::string volume(const std::string& name)
    {
        mounts_.push_back(std::make_unique<Mount>(root() + "/vol/" + name));
        return mounts_.back()->path();
    }
    // The definition file of a pool made by named().
    std::string file_of(VP_POOL_HANDLE pool) const { return files_.at(pool); }
    std::set<std::string> listing() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(definitions()))
            out.insert(e.path());
        return out;
    }
    // A pool whose definition file loads again.
    VP_POOL_HANDLE named(const char* name)
    {
        // The store does not say which file it made, so the file is found by comparing the folder
        // before and after. Nothing else may add files there in between.
        const std::set<std::string> before = listing();
        const VP_POOL_HANDLE pool = StoreFixture::pool();
        for (const std::string& f : listing())
            if (before.count(f) == 0)
                files_[pool] = f;
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolName(pool, name)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, VP_POOL_STRATEGY_HARMONIZE)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(pool, VP_POOL_STRATEGY_HARMONIZE)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolAmbiguityResolution(pool, VP_AMBIGUITY_RESOLUTION_SHOW_FIRST)));
        return pool;
    }
    // Keyed by handle and filled only by named(). file_of() throws for a pool that came straight
    // from StoreFixture::pool() or was loaded again under another handle.
    std::map<VP_POOL_HANDLE, std::string> files_;
    StoreFixture store_;
    std::vector<std::unique_ptr<Mount>> mounts_;
};

TEST_F(PoolLifecycle, LoadingDefinitions)
{
    ASSERT_TRUE(qx_succeeded(vp_impl_ReloadAllPools(nullptr)));
    EXPECT_TRUE(pools().empty());

    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&pool)));
    ASSERT_TRUE(qx_succeeded(vpd_RemovePool(&pool, true)));
    pool = named("Good");
    const QXGUID good = pool_guid(pool);
    // Refused files are moved aside under names the loader skips, never
    // replacing one set aside before, and the user log says where and why.
    fs::create_directories(root() + "/var/log");
    ASSERT_FALSE(qx_failed(qx_log_init()));
    // The path in the URL is taken below the private root, which is where the log is read back
    // from.
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
    const std::string damaged = definitions() + "/damaged.vpd", twin = definitions() + "/twin.vpd";
    write_file(damaged, "<not a pool");
    fs::copy_file(file_of(pool), twin);
    ASSERT_TRUE(qx_succeeded(vp_impl_ReloadAllPools(nullptr)));
    // The first damaged file now holds the name ending in ".refused", so this one has to get
    // ".refused.2" and leave the first one's text alone.
    write_file(damaged, "<not a pool either");
    ASSERT_TRUE(qx_succeeded(vp_impl_ReloadAllPools(nullptr)));
    // The log is closed before its text is read.
    qx_userlog_uninit();
    qx_log_uninit();
    ASSERT_EQ(pools().size(), 1u);
    EXPECT_TRUE(same(pool_guid(pools()[0]), good));
    EXPECT_EQ(read_file(damaged + ".refused"), "<not a pool");
    EXPECT_EQ(read_file(damaged + ".refused.2"), "<not a pool either");
    EXPECT_FALSE(fs::exists(damaged));
    // Which of the two files with one GUID loads first is the listing's choice.
    EXPECT_NE(fs::exists(twin), fs::exists(file_of(pool)));
    const std::string user_log = read_file(root() + "/var/log/talvek.log");
    EXPECT_NE(user_log.find("The pool definition " + damaged +
                            " was not loaded: it is not a valid pool definition. It was moved to " + damaged +
                            ".refused.2."),
              std::string::npos)
        << user_log;
    EXPECT_NE(user_log.find("was not loaded: another pool has the same "), std::string::npos) << user_log;

    // A folder that cannot be opened is QX_CODE_UNEXPECTED.
    fs::remove_all(definitions());
    EXPECT_TRUE(qx_is_code(vp_impl_ReadVPDs(), QX_CODE_UNEXPECTED));
    // "Good" was loaded before this call, so a failed read also leaves no pools from earlier
    // behind.
    EXPECT_TRUE(pools().empty());
}

TEST_F(PoolLifecycle, ScanBindsByIdentityAndSuggestedPath)
{
    // v1, v3 and v4 are plain members, v2 ends up in another pool, and v5 is a member whose
    // suggested path leads nowhere.
    const std::string v1 = volume("v1"), v2 = volume("v2"), v3 = volume("v3"), v4 = volume("v4"),
                      v5 = volume("v5");
    VP_POOL_HANDLE pool = named("Pool");
    VP_MEMBER_HANDLE moved = nullptr;
    for (const std::string& v : {v1, v2, v3, v4}) {
        VP_MEMBER_HANDLE m = StoreFixture::member(pool, v);
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(m, v.c_str())));
        if (v == v2)
            moved = m;
    }
    // A share member whose share is not mounted.
    VP_MEMBER_HANDLE share = StoreFixture::member(pool, v5);
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(share, "smb://nas.invalid/media")));
    const std::string file = file_of(pool);
    // Kept from before v2 is removed, as the removal changes the pool and this text still names
    // v2.
    const std::string before = read_file(file);
    // v2 leaves the pool and joins another; the old definition still names it.
    ASSERT_TRUE(qx_succeeded(vpd_RemoveMemberFromPool(&moved, 1)));
    // The other pool is known to another machine only.
    const VP_POOL_HANDLE other = named("Other");
    StoreFixture::member(other, v2);
    // Without its file the other pool is known only by the identity file on v2.
    fs::remove(file_of(other));
    vpd_Clear();
    write_file(file, before);

    // Nothing enumerated: every member is bound through its suggested path.
    talvek::service::set_volume_enumerator(no_volumes);
    // The old definition lists five members, but v2 now names another pool as its owner.
    ASSERT_TRUE(qx_succeeded(vp_impl_ReloadAllPools(nullptr)));
    ASSERT_EQ(pools().size(), 1u);
    // The reload made new pools, so the handle is fetched again.
    pool = pools()[0];
    std::vector<std::string> bound;
    for (VP_MEMBER_HANDLE m : members_of(pool))
        bound.push_back(mount_path_of(m));
    // Four entries and not five: v2's member is dropped, not just left without a path. The last
    // one is the share member, which stays in the pool unbound because its suggested URL is not
    // mounted.
    EXPECT_EQ(bound, (std::vector<std::string>{v1, v3, v4, ""}));

    // The volumes by their identity files.
    talvek::service::set_volume_enumerator(root_volumes);
    ASSERT_TRUE(qx_succeeded(vp_impl_Scan(nullptr)));
    bound.clear();
    for (VP_MEMBER_HANDLE m : members_of(pool))
        bound.push_back(mount_path_of(m));
    // The scan finds v5 by its identity file, although its suggested path is still the share's
    // URL.
    EXPECT_EQ(bound, (std::vector<std::string>{v1, v3, v4, v5}));
}

TEST_F(PoolLifecycle, ImportBindsFreeVolumesAndDropsOthers)
{
    const std::string v1 = volume("v1"), v2 = volume("v2");
    VP_POOL_HANDLE pool = named("Imported");
    StoreFixture::member(pool, v1);
    StoreFixture::member(pool, v2);
    const QXGUID imported_guid = pool_guid(pool);
    // Imports run on a copy placed in the definitions folder.
    const std::string exported = root() + "/exported.vpd";
    const std::string file = file_of(pool);
    fs::copy_file(file, exported);
    // Frees v1 and v2, so that the import later has a volume it can claim again. The copy made
    // above survives, as it lies outside the definitions folder.
    ASSERT_TRUE(qx_succeeded(vp_impl_RemovePool(nullptr, &pool))); // clears both identity files
    VP_POOL_HANDLE other = named("Other");
    StoreFixture::member(other, v2);
    const QXGUID other_guid = pool_guid(other);
    vpd_Clear(); // the other pool stays on disk only

    int passes = 0;
    // The hook's lambda captures nothing, so it reaches the local count through this static
    // pointer, which is set anew on each run.
    static int* counter;
    counter = &passes;
    talvek::service::set_network_reconnect_pass([]() {
        ++*counter;
        return qx_success();
    });
    fs::copy_file(exported, file);
    ASSERT_TRUE(qx_succeeded(vp_impl_ImportVPD(file.c_str(), nullptr)));
    EXPECT_EQ(passes, 1);
    // The import loads the one file it is given. The other pool is saved in the same folder and
    // stays unloaded.
    ASSERT_EQ(pools().size(), 1u);
    const auto members = members_of(pools()[0]);
    // v1 had no owner and is bound again. v2 belongs to the other pool by its identity file, so
    // its member is dropped although that pool is not loaded.
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(mount_path_of(members[0]), v1);
    // Binding v1 also writes the imported pool's GUID back to the volume, while v2 keeps its
    // owner.
    EXPECT_TRUE(same(volume_owner(v1), imported_guid));
    EXPECT_TRUE(same(volume_owner(v2), other_guid));

    write_file(root() + "/empty.vpd", "");
    EXPECT_TRUE(qx_failed(vp_impl_ImportVPD((root() + "/empty.vpd").c_str(), nullptr)));
}

// Without a pass of its own an import runs share polling's: the imported
// pool's share member is connected with its server's stored credentials
// (nobody is at the console, so the connection is only recorded).
TEST_F(PoolLifecycle, ImportConnectsShareMembers)
{
    const VP_POOL_HANDLE pool = named("Shared");
    ASSERT_TRUE(
        qx_succeeded(vpd_SetMemberSuggestedPath(StoreFixture::member(pool, 0x30), "smb://srv/share")));
    const std::string file = file_of(pool);
    vpd_Clear(); // on disk only
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://srv/share", "ann", "pw")));
    // Makes sure that the listing found after the import comes from the import.
    ASSERT_FALSE(talvek::service::connection_is_listed("smb://srv/share"));
    ASSERT_TRUE(qx_succeeded(vp_impl_ImportVPD(file.c_str(), nullptr)));
    EXPECT_TRUE(talvek::service::connection_is_listed("smb://srv/share"));
    // The list outlives the test, so the recorded connection is dropped here.
    vp_UninitNetworkShareConnectionsList();
}

TEST_F(PoolLifecycle, AddingMembersPicksTheirType)
{
    const std::string local = volume("local"), share = volume("share");
    // Makes the store take `share`, really a tmpfs like the other one, for a network share.
    SharesEverywhere environment;
    environment.share = share;
    vpstore::SetVolumeEnvironment(&environment);
    const VP_POOL_HANDLE pool = named("Pool");
    VP_MEMBER_HANDLE a = nullptr, b = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_impl_AddVolumeToPool(nullptr, pool, local.c_str(), 0, &a)));
    const qx_result added = vp_impl_AddVolumeToPool(nullptr, pool, share.c_str(), 0, &b);
    // Reset before `added` is checked, because a failed ASSERT would return and leave the store
    // with a pointer to this local object.
    vpstore::SetVolumeEnvironment(nullptr);
    ASSERT_TRUE(qx_succeeded(added));
    std::uint32_t type = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberType(a, &type)));
    EXPECT_EQ(type, VP_MEMBER_TYPE_LOCAL);
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberType(b, &type)));
    EXPECT_EQ(type, VP_MEMBER_TYPE_NETWORK);

    // Already in a pool: the store's answer comes back.
    VP_MEMBER_HANDLE again = nullptr;
    EXPECT_TRUE(qx_is_code(vp_impl_AddVolumeToPool(nullptr, named("Other"), local.c_str(), 1, &again),
                           QX_CODE_ALREADY_POOLED));

    const VP_POOL_HANDLE inner = named("Inner");
    VP_MEMBER_HANDLE nested = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_AddPoolToPool(pool, inner, &nested)));
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberType(nested, &type)));
    EXPECT_EQ(type, VP_MEMBER_TYPE_POOL);
    // The handle goes in by address and is set to null once the member is gone, so it cannot be
    // used again by mistake.
    ASSERT_TRUE(qx_succeeded(vp_impl_RemoveMemberFromPool(nullptr, &nested, 0)));
    EXPECT_EQ(nested, nullptr);

    QX_VP_VOLUMES_INFO_TABLE* table = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_impl_GetPoolableVolumes(nullptr, &table)));
    // Two entries, as the enumerator sees just the two mounts of this test. Both are still members
    // of "Pool" and are marked poolable all the same, so may_be_pooled does not mean that a volume
    // is free.
    ASSERT_EQ(table->count, 2u);
    EXPECT_EQ(table->entries[0].may_be_pooled, 1u);
    EXPECT_EQ(table->entries[1].may_be_pooled, 1u);
    qx_memory_deallocate(table);
}

// A volume added through the service (talvekcli, a script) starts with the
// limits the pool editor gives its new rows, not with 0.
TEST_F(PoolLifecycle, AnAddedVolumeStartsWithThePoolEditorsLimits)
{
    const std::string local = volume("local");
    VP_MEMBER_HANDLE member = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_impl_AddVolumeToPool(nullptr, named("Pool"), local.c_str(), 0, &member)));
    std::uint32_t soft = 0, optimization = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberSoftLimit(member, &soft)));
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberOptimizationLimit(member, &optimization)));
    // named() gives the pool the harmonize strategy, and the limits depend on the strategy, so the
    // defaults for that one are expected.
    EXPECT_EQ(soft, VP::GetDefaultSoftLimitForStrategy(VP_POOL_STRATEGY_HARMONIZE));
    EXPECT_EQ(optimization, VP::GetDefaultOptimizationLimitForStrategy(VP_POOL_STRATEGY_HARMONIZE));
}

TEST_F(PoolLifecycle, RemovingPools)
{
    VP_POOL_HANDLE pool = named("Pool");
    const std::string file = file_of(pool);
    ASSERT_FALSE(file.empty());
    talvek::service::set_pool_status_query(reports_mounted);
    EXPECT_TRUE(qx_is_code(vp_impl_RemovePool(nullptr, &pool), QX_CODE_POOL_IS_MOUNTED));
    // A refused removal must leave both the handle and the file as they were.
    EXPECT_NE(pool, nullptr);
    EXPECT_TRUE(fs::exists(file));
    // Without the hook the pool no longer counts as mounted, and the same call goes through.
    talvek::service::set_pool_status_query(nullptr);
    ASSERT_TRUE(qx_succeeded(vp_impl_RemovePool(nullptr, &pool)));
    // Success clears the caller's handle as well as deleting the file.
    EXPECT_EQ(pool, nullptr);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(qx_is_code(vp_impl_RemovePool(nullptr, nullptr), QX_CODE_INVALID_ARGUMENT));
}

TEST_F(PoolLifecycle, RemovingProductFiles)
{
    // The tree below the support folder has three kinds of content: plain nested folders that must
    // go, a link to a folder outside, and a mounted volume. The removal may follow neither the
    // link nor the mount, or it would delete a user's data.
    const std::string support = talvek::path_of(talvek::PathKind::Support);
    const std::string outside = root() + "/outside";
    fs::create_directories(outside);
    write_file(outside + "/keep", "x");
    fs::create_directories(support + "/deep/er");
    write_file(support + "/deep/er/file", "x");
    fs::create_directory_symlink(outside, support + "/deep/link");
    Mount inside(support + "/mounted");
    write_file(inside.path() + "/keep", "x");
    VP_POOL_HANDLE pool = named("Pool");
    StoreFixture::member(pool, volume("m"));
    const std::string file = file_of(pool);

    int unmounts = 0;
    static int* counter;
    counter = &unmounts;
    // Counts the calls and answers that the pool was not mounted. The removal takes this as
    // nothing left to do and goes on.
    talvek::service::set_pool_unmount([](void*, VP_POOL_HANDLE, std::uint32_t) {
        ++*counter;
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    });
    ASSERT_TRUE(qx_succeeded(vp_impl_RemoveTalvekFiles(nullptr)));
    EXPECT_EQ(unmounts, 1);
    EXPECT_TRUE(pools().empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(support + "/deep"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_TRUE(fs::exists(inside.path() + "/keep"));

    // A pool that will not unmount stays loaded and its failure comes back.
    fs::create_directories(definitions());
    // The definitions folder is created again first, since the wipe above may have taken it along.
    pool = StoreFixture::pool();
    talvek::service::set_pool_unmount(
        [](void*, VP_POOL_HANDLE, std::uint32_t) { return qx_error(QX_CODE_ACCESS_DENIED); });
    // Unlike "not mounted", this failure means that the pool may still be in use, so its
    // definition must not be dropped.
    EXPECT_TRUE(qx_is_code(vp_hlp_RemovePoolDefinitions(nullptr), QX_CODE_ACCESS_DENIED));
    EXPECT_EQ(pools().size(), 1u);
}

// Unmounting waits for share polling, which holds its own lock and then
// takes the store's; busy-list queries run alongside.
std::mutex g_polling;
qx_result unmount_waiting_for_polling(void*, VP_POOL_HANDLE, std::uint32_t)
{
    // Takes the polling lock inside the unmount. If the removal called this hook while holding the
    // store's lock, the polling thread could hold g_polling and wait for the store while this line
    // waits for g_polling, and neither would move.
    std::lock_guard<std::mutex> hold(g_polling);
    return qx_error(QX_CODE_POOL_NOT_MOUNTED);
}

TEST_F(PoolLifecycle, RemovingEveryPoolWhilePollingRuns)
{
    // Several pools give the threads several unmounts to collide with. A wrong lock order shows as
    // a test that hangs, not as a failed check.
    for (int i = 0; i < 8; ++i)
        StoreFixture::pool();
    talvek::service::set_pool_unmount(unmount_waiting_for_polling);
    std::atomic<bool> stop{false};
    std::thread polling([&] {
        while (!stop) {
            std::lock_guard<std::mutex> hold(g_polling);
            // The body is empty because the walk itself is what matters: each vpd_GetPool call
            // needs the store's lock while g_polling is held.
            for (VP_POOL_HANDLE p = nullptr; qx_succeeded(vpd_GetPool(&p)) && p != nullptr;) {
            }
        }
    });
    std::thread busy([&] {
        while (!stop) {
            std::uint32_t status = 0;
            // The pool may be removed between the walk and the query, so a failed query is
            // expected here and ignored.
            for (VP_POOL_HANDLE p = nullptr; qx_succeeded(vpd_GetPool(&p)) && p != nullptr;)
                (void)vp_PoolBusyListQuery(p, &status);
        }
    });
    // The result is only stored now and checked after both joins, because leaving the test with a
    // running std::thread would end the program.
    const qx_result r = vp_impl_RemoveTalvekFiles(nullptr);
    stop = true;
    polling.join();
    busy.join();
    EXPECT_TRUE(qx_succeeded(r));
    EXPECT_TRUE(pools().empty());
}

// The same with the real polling thread, passing as fast as it can over
// share members; the unmount suspends polling as showing the members does.
qx_result unmount_suspending_polling(void*, VP_POOL_HANDLE, std::uint32_t)
{
    // Each suspension is paired with a resume at once, so polling runs again before the next pool
    // is unmounted.
    vp_NetworkSharePollingThreadProcTempDisable();
    vp_NetworkSharePollingThreadProcTempEnable();
    return qx_error(QX_CODE_POOL_NOT_MOUNTED);
}

TEST_F(PoolLifecycle, RemovingEveryPoolWhileThePollingThreadRuns)
{
    // Each pool gets one share member with its own identity byte, 0x00, 0x10 and so on up to 0x70,
    // and its own URL from share0 to share7. No two members can be taken for the same volume.
    for (std::uint8_t i = 0; i < 8; ++i) {
        const std::string url = "smb://srv/share" + std::to_string(i);
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(
            StoreFixture::member(StoreFixture::pool(), static_cast<std::uint8_t>(i * 16)), url.c_str())));
    }
    talvek::service::set_pool_unmount(unmount_suspending_polling);
    // One millisecond between passes makes it likely that a pass is running whenever a pool is
    // unmounted.
    talvek::service::set_share_polling_interval_ms(1);
    std::atomic<std::uint32_t> stop_polling{0};
    std::mutex exit;
    std::recursive_mutex pass;
    VP_SHARE_POLLING_THREAD_CONTEXT context;
    // The context points to locals of this test, so the polling thread has to be joined before
    // they go out of scope.
    context.stop = &stop_polling;
    context.exit_mutex = &exit;
    context.pass_mutex = &pass;
    std::thread polling(vp_NetworkSharePollingThreadProc, &context);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            std::uint32_t status = 0;
            for (VP_POOL_HANDLE p = nullptr; qx_succeeded(vpd_GetPool(&p)) && p != nullptr;)
                (void)vp_PoolBusyListQuery(p, &status);
        }
    });
    const qx_result r = vp_impl_RemoveTalvekFiles(nullptr);
    stop = true;
    stop_polling = 1;
    busy.join();
    polling.join();
    // The interval is process-wide, so it is raised again for the tests that follow, after the
    // thread using it has ended.
    talvek::service::set_share_polling_interval_ms(2000);
    EXPECT_TRUE(qx_succeeded(r));
    EXPECT_TRUE(pools().empty());
}

} // namespace

namespace {

// The RPC bodies pass their arguments in the wire order.
TEST_F(PoolLifecycle, BodiesAdaptTheWireOrder)
{
    // The table of functions that the RPC layer calls. They differ from the vp_impl functions in
    // argument order and in how handles come back, which is what this test pins down.
    const vp_service_bodies b = vp_GetServiceBodies();
    const std::string v = volume("v");
    VP_POOL_HANDLE pool = named("Pool");
    VP_MEMBER_HANDLE member = nullptr;
    // The number comes before the path here, while vp_impl_AddVolumeToPool takes the path first.
    ASSERT_TRUE(qx_succeeded(b.AddVolumeToPool(nullptr, pool, 0, v.c_str(), &member)));
    std::uint32_t type = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberType(member, &type)));
    EXPECT_EQ(type, VP_MEMBER_TYPE_LOCAL);
    // On the wire the handle goes in by value and the remaining handle comes back separately,
    // where vp_impl_RemoveMemberFromPool uses one pointer for both. Starting with the old handle
    // proves that the null was written by the call.
    VP_MEMBER_HANDLE left_member = member;
    ASSERT_TRUE(qx_succeeded(b.RemoveMemberFromPool(nullptr, member, 1, &left_member)));
    EXPECT_EQ(left_member, nullptr);
    // The volume itself no longer names a pool, so the removal reached its identity file and not
    // just the loaded pool.
    EXPECT_TRUE(qx_is_code(vpd_GetMemberInfoForVolume(v.c_str(), nullptr, nullptr, nullptr, nullptr),
                           QX_CODE_NOT_POOLED));
    // Starts as the old handle for the same reason as left_member.
    VP_POOL_HANDLE left_pool = pool;
    ASSERT_TRUE(qx_succeeded(b.RemovePool(nullptr, pool, &left_pool)));
    EXPECT_EQ(left_pool, nullptr);
    EXPECT_TRUE(pools().empty());
}

} // namespace
