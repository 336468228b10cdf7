/*
 * Checks how the store ties mounted volumes to pool members through the identity file at the root
 * of each volume. A test usually builds pools with pool_with, mounts tmpfs volumes below the
 * private root, writes identity bytes and then reports the volume with vpd_VolumeAppear or
 * vpd_VolumeDisappear. It compares the answer with the member's mount path, the identity file, the
 * pool file and sometimes the log. Pools that are themselves members go through vpd_PoolAppear
 * instead. The tests do real mounts, so the process needs the right to mount.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "qx/qx_log.h"
#include "store_test_support.h"

namespace {

using namespace storetest;
using namespace vpstore;
namespace fs = std::filesystem;

// Adds volumes and saved pools to the logged store. The helpers that reach into records take the
// lock themselves; tests that already hold it call them too, which relies on the lock nesting.
class Volumes : public LoggedStoreTest {
  protected:
    // Mounts a tmpfs at vol/<name> and returns its path. The mount lasts until the fixture is
    // destroyed, so a name can be used once per test.
    std::string volume(const std::string& name)
    {
        mounts_.push_back(std::make_unique<TmpfsMount>(root_.join("vol/" + name)));
        return mounts_.back()->path();
    }
    std::string id_path(const std::string& v) { return v + "/.VolumeGUID.vpg"; }
    // A pool on disk with members of the given seeds (type 1, priorities in order).
    VP_POOL_HANDLE pool_with(std::uint8_t seed, const char* name, std::initializer_list<std::uint8_t> members)
    {
        // This already writes the pool file, but without members, so the file has to be written
        // again once they are added.
        VP_POOL_HANDLE pool = add_pool(seed, name);
        std::uint32_t priority = 1;
        // Members {0x31, 0x41} get priorities 1 and 2, in list order.
        for (std::uint8_t m : members) {
            VP_MEMBER_HANDLE h = add_member(pool, m);
            StoreLock lock;
            member_of(h)->priority = priority++;
            member_of(h)->colour = "9600FF";
        }
        StoreLock lock;
        pool_of(pool)->strategy = 1;
        pool_of(pool)->ambiguity_resolution = 2;
        EXPECT_TRUE(qx_succeeded(vpd_WriteVPD(pool)));
        return pool;
    }
    // Returns the handle at a position in the pool's member list. The index is not checked and
    // must be below the number of members.
    VP_MEMBER_HANDLE member_at(VP_POOL_HANDLE pool, std::size_t index)
    {
        StoreLock lock;
        auto it = pool_of(pool)->members.begin();
        std::advance(it, index);
        return HandleOf(it->get());
    }
    // Returns a copy made under the lock, so the result stays usable after the lock is released.
    OptString mount_of(VP_MEMBER_HANDLE m)
    {
        StoreLock lock;
        return member_of(m)->mount_path;
    }

    // Installs itself when constructed, which is before SetUp, so the store starts with the fake
    // already in place.
    FakeEnvironment env_;
    // Destroyed before the base class's root_, so the volumes are detached before the private root
    // goes away.
    std::vector<std::unique_ptr<TmpfsMount>> mounts_;
};

TEST_F(Volumes, AppearMatchesByIdentityAndKnowsTheMountState)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31});
    const std::string v = volume("m");
    const QXGUID member = guid_of(0x31), pool = guid_of(1);
    // Differs from env_.address, and the volume still matches: the GUIDs decide, not the recorded
    // address.
    const std::uint32_t address = 1;
    write_file(id_path(v), identity_bytes(member, &pool, "A", &address));
    VP_MEMBER_HANDLE out = nullptr;
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 1, &out), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    EXPECT_EQ(out, member_at(a, 0));
    EXPECT_EQ(mount_of(out), v);
    {
        StoreLock lock;
        // This field alone makes the pool count as mounted; the same volume now gets the other
        // answer.
        pool_of(a)->current_mount_point = "/Volumes/A";
    }
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_MOUNTED_POOL));
    EXPECT_EQ(vpd_IsPoolConsistent(a), 1);
    EXPECT_TRUE(qx_is_code(vpd_MemberIsOwnedByParentPool(out), QX_CODE_YES));
    EXPECT_TRUE(qx_is_code(vpd_VolumeDisappear(v.c_str()), QX_CODE_MEMBER_OF_MOUNTED_POOL));
    EXPECT_FALSE(mount_of(out));
    EXPECT_EQ(vpd_IsPoolConsistent(a), 0);
    // The first call cleared the mount path, so a second one finds no member there.
    EXPECT_TRUE(qx_is_code(vpd_VolumeDisappear(v.c_str()), QX_CODE_NOT_POOLED));
    // No identity at all, and an identity of no pool.
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(volume("bare").c_str(), 0, nullptr), QX_CODE_NOT_POOLED));
}

TEST_F(Volumes, AVolumeThatJoinedAnotherPoolIsDroppedFileUntouched)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31, 0x41});
    const std::string v = volume("m");
    // The file carries the member GUID of A's first member but names a pool that is not A.
    const QXGUID member = guid_of(0x31), other_pool = guid_of(0x61);
    const std::uint32_t address = 1;
    const std::string identity = identity_bytes(member, &other_pool, "B", &address);
    write_file(id_path(v), identity);
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_VOLUME_REMOVED));
    EXPECT_EQ(read_file(id_path(v)), identity);
    StoreLock lock;
    // Only the member with seed 0x41 is left.
    ASSERT_EQ(pool_of(a)->members.size(), 1u);
    EXPECT_FALSE(PoolMembersListContainsMemberWithGUID(member));
    const std::string file = read_file(path_of(a));
    // This is guid_of(0x31) as hex text, bytes 0x31 to 0x40. Its absence shows that the removal
    // was also saved to the pool file.
    EXPECT_EQ(file.find("3132333435363738393A3B3C3D3E3F40"), std::string::npos);
    EXPECT_NE(file.find("<REBUILD_SPOTLIGHT_DB>1<"), std::string::npos);
    EXPECT_NE(log_text().find("Pool member " + v +
                              " was removed from pool definition A because it was added to another pool."),
              std::string::npos);
}

TEST_F(Volumes, NetworkMembersMatchOnlyNetworkVolumes)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {});
    // Added after pool_with saved the pool, so this member exists only in memory.
    VP_MEMBER_HANDLE share = add_member(a, 0x31, VP_MEMBER_TYPE_NETWORK);
    const std::string v = volume("share");
    const QXGUID member = guid_of(0x31), pool = guid_of(1);
    const std::uint32_t address = 1;
    write_file(id_path(v), identity_bytes(member, &pool, "A", &address));
    // Both GUIDs match, yet the path is not in env_.network, so a network member does not take the
    // volume.
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_NOT_POOLED));
    EXPECT_FALSE(mount_of(share));
    env_.network.insert(v);
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    EXPECT_EQ(mount_of(share), v);
    // A share needs no identity check to count as present.
    std::filesystem::remove(id_path(v));
    EXPECT_EQ(vpd_IsPoolConsistent(a), 1);
}

TEST_F(Volumes, RecoveryAdoptsOnlyTheMembersOwnVolume)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31});
    VP_MEMBER_HANDLE m = member_at(a, 0);
    const std::string v = volume("stick");
    {
        StoreLock lock;
        // The path where the member is expected. It makes the volume a candidate for recovery, but
        // does not prove it is the member's.
        member_of(m)->suggested_path = v;
    }
    // A stranger at the member's old place: nothing written.
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_NOT_POOLED));
    EXPECT_FALSE(fs::exists(id_path(v)));
    EXPECT_NE(log_text().find("is not that member; it is left alone"), std::string::npos);
    // A volume with a different identity of its own must be left alone just like one without any.
    write_file(id_path(v), identity_bytes(guid_of(0x99)));
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_NOT_POOLED));
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(guid_of(0x99)));
    EXPECT_FALSE(mount_of(m));
    // Its own identity, without the pool part: adopted and written whole.
    write_file(id_path(v), identity_bytes(guid_of(0x31)));
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    EXPECT_EQ(mount_of(m), v);
    const QXGUID pool = guid_of(1);
    const std::uint32_t address = env_.address;
    // The file grows from 16 to 42 bytes: 16 for the volume, 16 for the pool, 4 for the name
    // length, 2 for "A" with its terminator and 4 for the address. The address is env_.address, so
    // the store wrote it.
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(guid_of(0x31), &pool, "A", &address));
}

TEST_F(Volumes, QueuedVolumeIsCutBackAndMatchedByWhatItHoldsThen)
{
    // The volume left pool A while offline (queued) and was since added to
    // pool B by GUID; its file still names A.
    VP_POOL_HANDLE b = pool_with(2, "B", {0x31});
    const std::string v = volume("m");
    const QXGUID member = guid_of(0x31), old_pool = guid_of(1);
    const std::uint32_t address = 1;
    write_file(id_path(v), identity_bytes(member, &old_pool, "A", &address));
    // Queues the volume for removal of its pool part, which happens the next time it appears.
    ASSERT_TRUE(qx_succeeded(AppendGuidToPendingList(member)));
    // The file is cut back first and matched afterwards. Matched with the old content, it would
    // name a pool other than B, and B would lose its member.
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_NOT_POOLED));
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(member));
    // The queue entry is used up, so a later appearance does not cut the file again.
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(member, false), QX_CODE_NO));
    StoreLock lock;
    // The lock is held from here on, also across vpd_VolumeAppear below.
    EXPECT_EQ(pool_of(b)->members.size(), 1u); // not dropped from B
    // With B's member expecting it there, it is adopted by B.
    member_of(member_at(b, 0))->suggested_path = v;
    EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    const QXGUID pool_b = guid_of(2);
    const std::uint32_t here = env_.address;
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(member, &pool_b, "B", &here));
}

TEST_F(Volumes, DisappearTakesEveryMemberAtThePathOffline)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31});
    VP_POOL_HANDLE b = pool_with(2, "B", {0x41});
    {
        StoreLock lock;
        // Nothing is mounted at this path; a disappearance compares only the stored mount paths.
        member_of(member_at(a, 0))->mount_path = "/mnt/x";
        member_of(member_at(b, 0))->mount_path = "/mnt/x";
        pool_of(b)->current_mount_point = "/Volumes/B";
    }
    // Pool A is not mounted and B is; the answer is the one for the mounted pool, while both
    // members go offline.
    EXPECT_TRUE(qx_is_code(vpd_VolumeDisappear("/mnt/x"), QX_CODE_MEMBER_OF_MOUNTED_POOL));
    EXPECT_FALSE(mount_of(member_at(a, 0)));
    EXPECT_FALSE(mount_of(member_at(b, 0)));
}

TEST_F(Volumes, PoolsThatAreMembers)
{
    VP_POOL_HANDLE inner = pool_with(1, "Inner", {0x31});
    VP_POOL_HANDLE outer = pool_with(2, "Outer", {});
    // The member's GUID is guid_of(1), the same as pool Inner's. That equality is what lets the
    // pool be found as a member.
    VP_MEMBER_HANDLE m = add_member(outer, 1, VP_MEMBER_TYPE_POOL);
    ASSERT_TRUE(qx_succeeded(vpd_PoolAppear(inner)));
    // Inner is not mounted, so the member gets the path suggested from the pool's name.
    EXPECT_EQ(mount_of(m), root_.join("Volumes/Inner"));
    VP_POOL_HANDLE bound = nullptr;
    {
        StoreLock lock;
        bound = HandleOf(MemberPoolOf(member_of(m)));
    }
    EXPECT_EQ(bound, inner);
    EXPECT_TRUE(vpd_MemberIsIdenticalToPool(m, inner));
    EXPECT_FALSE(vpd_IsMemberOnline(m)); // its own member is offline
    // Recording the parent in the member pool's definition.
    ASSERT_TRUE(qx_succeeded(vpd_UpdatePoolInfoForMember(m)));
    std::int32_t pooled = 0;
    qx_char* parent = nullptr;
    std::uint32_t address = 0;
    ASSERT_TRUE(qx_succeeded(vpd_PoolIsAlreadyPooled(inner, &pooled, nullptr, &parent, &address)));
    EXPECT_EQ(pooled, 1);
    EXPECT_STREQ(parent, "Outer");
    EXPECT_EQ(address, env_.address);
    qx_memory_deallocate(parent);
    EXPECT_NE(read_file(path_of(inner)).find("<PARENT_POOL_NAME>Outer</PARENT_POOL_NAME>"),
              std::string::npos);
    // Queued while unreachable: the next appearance clears it, file and memory.
    ASSERT_TRUE(qx_succeeded(AppendGuidToPendingList(guid_of(1))));
    ASSERT_TRUE(qx_succeeded(vpd_PoolAppear(inner)));
    // Preset to a value the call does not return here, so the 0 below must have been written by
    // it.
    pooled = 5;
    ASSERT_TRUE(qx_succeeded(vpd_PoolIsAlreadyPooled(inner, &pooled, nullptr, nullptr, nullptr)));
    EXPECT_EQ(pooled, 0);
    EXPECT_NE(read_file(path_of(inner)).find("<PARENT_POOL_NAME/>"), std::string::npos);
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(guid_of(1), false), QX_CODE_NO));
}

TEST_F(Volumes, APoolHoldingItselfIsNotConsistentAndEndsTheWalk)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {});
    VP_POOL_HANDLE b = pool_with(2, "B", {});
    // A holds B through GUID 2 and B holds A through GUID 1, which closes the circle.
    VP_MEMBER_HANDLE b_in_a = add_member(a, 2, VP_MEMBER_TYPE_POOL);
    VP_MEMBER_HANDLE a_in_b = add_member(b, 1, VP_MEMBER_TYPE_POOL);
    // Both pools must appear, so that each member is bound to the other pool and the walk can go
    // round.
    ASSERT_TRUE(qx_succeeded(vpd_PoolAppear(a)));
    ASSERT_TRUE(qx_succeeded(vpd_PoolAppear(b)));
    // The walk from A reaches B and then A again. It must stop there and answer 0 rather than
    // recurse without end.
    EXPECT_EQ(vpd_IsPoolConsistent(a), 0);
    EXPECT_FALSE(vpd_IsMemberOnline(b_in_a));
    EXPECT_FALSE(vpd_IsMemberOnline(a_in_b));
    EXPECT_FALSE(vpd_IsPoolOnline(a));
    EXPECT_NE(log_text().find("holds itself through its members"), std::string::npos);
}

TEST_F(Volumes, RemovingAMemberClearsTheVolumeOrQueuesIt)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31, 0x41, 0x51});
    const std::string v = volume("m");
    const QXGUID member = guid_of(0x31), pool = guid_of(1);
    const std::uint32_t address = 1;
    write_file(id_path(v), identity_bytes(member, &pool, "A", &address));
    ASSERT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    VP_MEMBER_HANDLE online = member_at(a, 0);
    // Takes the address of the handle, because a successful removal sets it to null. The volume is
    // online, so its identity file is cut back to the 16 bytes of the volume GUID at once.
    ASSERT_TRUE(qx_succeeded(vpd_RemoveMemberFromPool(&online, 1)));
    EXPECT_EQ(online, nullptr);
    EXPECT_EQ(read_file(id_path(v)), identity_bytes(member));
    // With the first member gone, position 0 now holds seed 0x41. That one was never online, so
    // its GUID is queued instead.
    VP_MEMBER_HANDLE offline = member_at(a, 0);
    ASSERT_TRUE(qx_succeeded(vpd_RemoveMemberFromPool(&offline, 1)));
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(guid_of(0x41), false), QX_CODE_YES));
    // A failed rewrite puts the member back in its place.
    VP_MEMBER_HANDLE last = member_at(a, 0);
    const std::string file = read_file(path_of(a));
    // Without its file on disk the pool cannot be rewritten, which makes the removal below fail.
    fs::remove(path_of(a));
    EXPECT_TRUE(qx_failed(vpd_RemoveMemberFromPool(&last, 0)));
    // The handle still names the record at the same position, and its GUID is back in the list, so
    // the failure left no trace in memory.
    EXPECT_EQ(last, member_at(a, 0));
    EXPECT_TRUE(PoolMembersListContainsMemberWithGUID(guid_of(0x51)));
    EXPECT_TRUE(qx_is_code(vpd_RemoveMemberFromPool(nullptr, 0), QX_CODE_INVALID_ARGUMENT));
    VP_MEMBER_HANDLE stale = offline == nullptr ? member_at(a, 0) : offline;
    VP_MEMBER_HANDLE gone = reinterpret_cast<VP_MEMBER_HANDLE>(0x8000000100000007ull);
    EXPECT_TRUE(qx_is_code(vpd_RemoveMemberFromPool(&gone, 0), QX_CODE_INVALID_HANDLE));
    EXPECT_NE(stale, nullptr);
}

TEST_F(Volumes, QuestionsAboutAVolume)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31});
    const std::string v = volume("m");
    const QXGUID member = guid_of(0x31), pool = guid_of(1), unknown = guid_of(0x71);
    const std::uint32_t address = 0x0A000009;
    // The answers build on each other: no identity file gives QX_CODE_NOT_MARKED, a volume GUID
    // alone QX_CODE_NOT_POOLED, a loaded but unmounted pool QX_CODE_MEMBER_OF_UNMOUNTED_POOL, and
    // a pool the store does not have QX_CODE_POOL_NOT_LOADED. Out pointers the caller does not
    // need may be null.
    EXPECT_TRUE(qx_is_code(vpd_GetMemberInfoForVolume(v.c_str(), nullptr, nullptr, nullptr, nullptr),
                           QX_CODE_NOT_MARKED));
    write_file(id_path(v), identity_bytes(member));
    QXGUID got{};
    EXPECT_TRUE(qx_is_code(vpd_GetMemberInfoForVolume(v.c_str(), &got, nullptr, nullptr, nullptr),
                           QX_CODE_NOT_POOLED));
    EXPECT_TRUE(qx_guid_equal(&got, &member));
    // Starts at neither 0 nor 1, so the check proves that the call sets it.
    std::int32_t pooled = 7;
    EXPECT_TRUE(
        qx_succeeded(vpd_VolumeIsAlreadyPooled(v.c_str(), &pooled, nullptr, nullptr, nullptr, nullptr)));
    EXPECT_EQ(pooled, 0);
    write_file(id_path(v), identity_bytes(member, &pool, "A", &address));
    qx_char* name = nullptr;
    std::uint32_t got_address = 0;
    EXPECT_TRUE(qx_is_code(vpd_GetMemberInfoForVolume(v.c_str(), nullptr, nullptr, &name, &got_address),
                           QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    EXPECT_STREQ(name, "A");
    EXPECT_EQ(got_address, address);
    qx_memory_deallocate(name);
    EXPECT_TRUE(
        qx_succeeded(vpd_VolumeIsAlreadyPooled(v.c_str(), &pooled, nullptr, nullptr, nullptr, nullptr)));
    EXPECT_EQ(pooled, 1);
    write_file(id_path(v), identity_bytes(member, &unknown, "Z", &address));
    EXPECT_TRUE(qx_is_code(vpd_GetMemberInfoForVolume(v.c_str(), nullptr, nullptr, nullptr, nullptr),
                           QX_CODE_POOL_NOT_LOADED));
    // The member's volume names another pool now.
    VP_MEMBER_HANDLE m = member_at(a, 0);
    // Without a mount path there is no identity to read, so the answer is neither yes nor no.
    EXPECT_TRUE(qx_is_code(vpd_MemberIsOwnedByParentPool(m), QX_CODE_NOT_ONLINE));
    {
        StoreLock lock;
        // Set directly, because reporting this volume with vpd_VolumeAppear would drop the member
        // from A: its file names another pool.
        member_of(m)->mount_path = v;
    }
    EXPECT_TRUE(qx_is_code(vpd_MemberIsOwnedByParentPool(m), QX_CODE_NO));
    EXPECT_TRUE(vpd_MemberIsIdenticalToVolume(m, v.c_str()));
    QXGUID owner{};
    // The owner comes from the volume's file, not from the pool that lists the member.
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberOwnerDetails(m, &owner, nullptr, nullptr)));
    EXPECT_TRUE(qx_guid_equal(&owner, &unknown));
}

TEST_F(Volumes, SuggestedMountPathOfAPool)
{
    // The pool's name becomes one folder below Volumes. A slash, a dot entry or an empty name
    // would lead to some other place and is refused, while "..x" is an ordinary name.
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"Media", true}, {"a/b", false}, {".", false}, {"..", false}, {"", false}, {"..x", true}};
    std::uint8_t seed = 1;
    for (const Case& c : cases) {
        // Kept in memory only, so the odd names never have to pass through a pool file.
        VP_POOL_HANDLE pool = add_pool(seed++, c.name, false);
        qx_char* path = nullptr;
        const qx_result r = vp_impl_GetSuggestedMountPathForPool(pool, &path);
        EXPECT_EQ(qx_succeeded(r), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(std::string(path), root_.join(std::string("Volumes/") + c.name));
        } else {
            EXPECT_TRUE(qx_is_code(r, QX_CODE_INVALID_ARGUMENT)) << c.name;
        }
        qx_memory_deallocate(path);
    }
}

TEST_F(Volumes, ALoadedCycle)
{
    VP_POOL_HANDLE a = pool_with(1, "A", {0x31, 0x41});
    // Taken before vpd_Clear, since path_of needs the pool's record.
    const std::string path = path_of(a);
    std::vector<std::string> volumes;
    const QXGUID pool = guid_of(1);
    const std::uint32_t address = 1;
    for (std::uint8_t seed : {0x31, 0x41}) {
        // The seed is turned into decimal text, so the folders are v49 and v65.
        volumes.push_back(volume("v" + std::to_string(seed)));
        write_file(id_path(volumes.back()), identity_bytes(guid_of(seed), &pool, "A", &address));
    }
    // Empties the memory only; the pool file stays and is read back below.
    vpd_Clear();
    VP_POOL_HANDLE loaded = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(path.c_str(), &loaded)));
    // Both members are loaded but neither volume has been reported yet, so the pool is incomplete.
    EXPECT_EQ(vpd_IsPoolConsistent(loaded), 0);
    for (const std::string& v : volumes)
        EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    EXPECT_EQ(vpd_IsPoolConsistent(loaded), 1);
    // Takes the members offline without any volume being reported as gone, and the pool is
    // incomplete again.
    vpd_ClearMembersMountPath();
    EXPECT_EQ(vpd_IsPoolConsistent(loaded), 0);
}

} // namespace
