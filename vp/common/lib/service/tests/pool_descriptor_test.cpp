/*
 * Checks two things: the byte layout of the descriptor built from a pool definition, and how an
 * unmount treats a mount in use. The descriptor tests set up a pool through the store, build its
 * bytes and compare them at fixed offsets, once also through the parser of the pool core. A member
 * counts as online when a tmpfs is mounted at its path, so such members need their mount first.
 * The unmount tests work on tmpfs mounts of their own and read the mount table afterwards to see
 * what is still mounted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "descriptor_in_flight.h"
#include "platform/mountinfo.h"
#include "qx/qx_le.h"
#include "qx/qx_settings.h"
#include "service_test_support.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_settings.h"

namespace {

using namespace talvek::service::test;

// Owns the buffer that build() fills in and frees it at the end of the scope. Use one object for
// one build, since a second build would overwrite the pointer without freeing the first buffer.
// Copying it would free the buffer twice. The offsets count from the start of the descriptor,
// numbers are little-endian, and text() reads up to the first zero byte.
struct Descriptor {
    std::uint8_t* bytes = nullptr;
    ~Descriptor() { qx_memory_deallocate(bytes); }
    std::uint32_t u32(std::size_t at) const { return qx_get_le32(bytes + at); }
    std::uint64_t u64(std::size_t at) const { return qx_get_le64(bytes + at); }
    std::string text(std::size_t at) const { return reinterpret_cast<const char*>(bytes + at); }
};

class PoolDescriptor : public ::testing::Test {
  protected:
    std::string root() const { return std::getenv("TALVEK_ROOT"); }
    // An online member: a tmpfs at `path` with its identity file.
    VP_MEMBER_HANDLE online(VP_POOL_HANDLE pool, const std::string& path)
    {
        // The mount comes first so that the identity file is written into the tmpfs and not into
        // the directory beneath it.
        mounts_.push_back(std::make_unique<Mount>(path));
        return store_.member(pool, path);
    }
    static void build(VP_POOL_HANDLE pool, Descriptor* d)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on with null bytes.
        ASSERT_TRUE(qx_succeeded(vp_GetPoolTableFromPoolDef(nullptr, pool, &d->bytes)));
    }
    static void set_bool(const char* name, bool value)
    {
        qx_settings_domain_handle domain = nullptr;
        qx_settings_group_handle group = nullptr;
        ASSERT_TRUE(qx_succeeded(VP::GetDomainAndGroupHandlesForSettings(&domain, &group)));
        ASSERT_TRUE(qx_succeeded(qx_settings_set_BOOL(group, name, value ? 1 : 0)));
        qx_settings_group_close(group);
        qx_settings_domain_close(domain);
    }
    StoreFixture store_;
    // Declared after store_, so the mounts are destroyed before the store fixture is.
    std::vector<std::unique_ptr<Mount>> mounts_;
};

TEST_F(PoolDescriptor, EmptyPoolGoldenBytes)
{
    const VP_POOL_HANDLE pool = store_.pool();
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(pool, "Media")));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, 3)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(pool, 4)));
    ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(1));
    ASSERT_TRUE(VP::SetDeleteAllAmbiguousFilesSetting(false));
    QXGUID guid{};
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool, &guid)));

    // Bytes not set below are expected to be zero, including the rest of the name field, so stray
    // data in the padding fails the comparison. The 320 bytes are 304 up to the volume table plus
    // 16 for a table without members.
    std::uint8_t expected[320] = {};
    qx_put_le32(expected + 0, 320);
    std::memcpy(expected + 4, guid.bytes, 16);
    std::memcpy(expected + 20, "Media", 5);
    qx_put_le32(expected + 280, 3);
    qx_put_le32(expected + 284, 4);
    qx_put_le32(expected + 288, 1); // the global setting, not the pool's own
    qx_put_le32(expected + 292, 0);
    qx_put_le32(expected + 296, 1);
    Descriptor d;
    build(pool, &d);
    EXPECT_EQ(std::memcmp(d.bytes, expected, sizeof expected), 0);
    // With no members the answer is still 16, which is 8 bytes plus one slot of 8.
    EXPECT_EQ(vp_GetOffsetOfFirstNativeVolumeInVolumeTable(d.bytes), 16u);

    EXPECT_TRUE(qx_is_code(vp_GetPoolTableFromPoolDef(nullptr, nullptr, &d.bytes), QX_CODE_INVALID_HANDLE));
    EXPECT_TRUE(qx_is_code(vp_GetPoolTableFromPoolDef(nullptr, pool, nullptr), QX_CODE_INVALID_ARGUMENT));
}

TEST_F(PoolDescriptor, OfflineMembersCountInTheSizeOnly)
{
    const VP_POOL_HANDLE pool = store_.pool();
    const VP_MEMBER_HANDLE a = online(pool, root() + "/vol/a");
    const VP_MEMBER_HANDLE offline = store_.member(pool, 0x30);
    const VP_MEMBER_HANDLE c = online(pool, root() + "/vol/c");
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberAffinity(c, ".mov .mp4 x"))); // 11 bytes
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberAffinity(offline, ".doc")));
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberBeingReleased(a, 1)));

    Descriptor d;
    build(pool, &d);
    // The 320 bytes already include one slot, so three members add two more slots, 16 bytes. Each
    // record takes 300 bytes plus its affinity: 300 for a, 304 for the offline member and 311 for
    // c, 1251 in total. The offline member's share stays unused at the end.
    const std::uint32_t size = 320 + 16 + 300 + (300 + 4) + (300 + 11);
    EXPECT_EQ(d.u32(0), size);
    EXPECT_EQ(d.u32(304), 2u);        // count
    EXPECT_EQ(d.u64(304 + 8), 32u);   // three slots: records start at 8 + 24
    EXPECT_EQ(d.u64(304 + 16), 332u); // the 11-byte affinity's record follows a's 300 bytes
    EXPECT_EQ(d.u64(304 + 24), 0u);   // third slot unwritten
    // Slots hold offsets from the start of the table at 304, so the records lie at 336 and 636 in
    // the descriptor.
    const std::size_t ra = 304 + 32, rc = 304 + 332;
    EXPECT_EQ(d.text(ra + 16), root() + "/vol/a");
    EXPECT_EQ(d.u32(ra + 284), 1u); // being released
    EXPECT_EQ(d.u32(rc + 292), 11u);
    EXPECT_EQ(d.text(rc + 296), ".mov .mp4 x");
    // The affinity starts at 296 and is 11 bytes long, so its terminator is at 307, still inside
    // the record's 311 bytes.
    EXPECT_EQ(d.bytes[rc + 307], 0);
    // This counts the two used slots, 8 + 2 * 8 = 24, while the first record lies at 32, behind
    // all three.
    EXPECT_EQ(vp_GetOffsetOfFirstNativeVolumeInVolumeTable(d.bytes), 24u);

    // What the pool core reads back.
    vpcore_pool_descriptor_view view;
    ASSERT_TRUE(qx_succeeded(vpcore_descriptor_parse({d.bytes, size}, &view)));
    ASSERT_EQ(view.members.size(), 2u);
    EXPECT_EQ(view.members[1].affinity, ".mov .mp4 x");
    // The member being released reaches the pool core as one that takes no new files.
    EXPECT_EQ(view.members[0].flags, VPCORE_MEMBER_FLAG_NO_NEW_FILES);
}

TEST_F(PoolDescriptor, LongNamesAndPaths)
{
    // 258 ASCII bytes and a two-byte character that would straddle the cut:
    // no new name is that long, but a definition an older version saved
    // with one still loads.
    VP_POOL_HANDLE pool = store_.pool();
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(pool, "Short")));
    qx_char* folder = VP::GetVPDefDir();
    ASSERT_NE(folder, nullptr);
    std::string file;
    // The loop keeps the last .vpd it meets, so it relies on this pool being the only one saved so
    // far.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".vpd")
            file = entry.path();
    qx_memory_deallocate(folder);
    std::string text = read_file(file);
    // The new name has 258 + 2 + 40 = 300 bytes. A cut at 259 would keep only the first half of
    // the two-byte character.
    text.replace(text.find("Short"), 5, std::string(258, 'n') + "\xc3\xa9" + std::string(40, 'z'));
    std::ofstream(file, std::ios::trunc) << text;
    // The loaded pool has the same GUID as the edited file, so the store is emptied before the
    // file is read.
    vpd_Clear();
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file.c_str(), &pool)));
    // A mount path of exactly 259 bytes fits.
    const std::string base = root() + "/vol/" + std::string(200, 'd') + "/";
    const std::string path259 = base + std::string(259 - base.size(), 'e');
    ASSERT_EQ(path259.size(), 259u);
    online(pool, path259);
    Descriptor d;
    build(pool, &d);
    // The name is cut back to 258 bytes, to the last whole character.
    EXPECT_EQ(d.text(20), std::string(258, 'n'));
    // The table is at 304, the only record 16 bytes into it and the path 16 bytes into the record.
    EXPECT_EQ(d.text(304 + 16 + 16), path259);

    // One byte more fails the whole build.
    const VP_POOL_HANDLE other = store_.pool();
    const std::string path260 = base + std::string(260 - base.size(), 'f');
    online(other, path260);
    std::uint8_t* bytes = nullptr;
    // A path is refused where a name is shortened, because a shortened path would point to a
    // different place.
    EXPECT_TRUE(qx_is_code(vp_GetPoolTableFromPoolDef(nullptr, other, &bytes), QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(bytes, nullptr);
}

TEST_F(PoolDescriptor, HarmonizeRootCreationRule)
{
    const VP_POOL_HANDLE pool = store_.pool();
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(pool, 4)));
    // `sent` is the secondary strategy at offset 284, and the pool's own is 4 throughout. Strategy
    // 1 with the setting on sends 2 instead. With the setting off, or with strategy 3, the 4 goes
    // out unchanged.
    struct Case {
        std::uint32_t strategy;
        bool setting;
        std::uint32_t sent;
    } cases[] = {{1, true, 2}, {1, false, 4}, {3, true, 4}};
    for (const Case& c : cases) {
        ASSERT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, c.strategy)));
        set_bool("HarmonizeRootCreationPolicy", c.setting);
        Descriptor d;
        build(pool, &d);
        EXPECT_EQ(d.u32(284), c.sent) << c.strategy << " " << c.setting;
    }
}

} // namespace

namespace {

TEST(FsUnmount, BusyAnswers141AndForceDetaches)
{
    talvek::testing::TempRoot root;
    const std::string point = root.join("pool");
    talvek::service::test::Mount tmpfs(point);
    const int busy = ::open((point + "/open").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::chdir(point.c_str()), 0); // a busy mount, as a program working inside it
    EXPECT_TRUE(qx_is_code(qx_fs_unmount(point.c_str(), 0), QX_CODE_BUSY));
    // Leaves the mount so that the process does not keep its working directory in a detached file
    // system.
    ASSERT_EQ(::chdir("/"), 0);
    // The file is still open here, so the success shows that force detaches a mount in use.
    EXPECT_TRUE(qx_succeeded(qx_fs_unmount(point.c_str(), VP_UNMOUNT_FORCE)));
    ::close(busy);
    talvek::MountEntry entry;
    ASSERT_TRUE(talvek::mount_of_path(point.c_str(), &entry));
    // mount_of_path answers with the mount that holds the path, so after the unmount it still
    // succeeds but names a mount further up.
    EXPECT_NE(entry.mount_point, point) << "no longer mounted";
    talvek::service::test::Mount target(root.join("target"));
    const std::string link = root.join("link");
    std::filesystem::create_directory_symlink(target.path(), link);
    EXPECT_TRUE(qx_failed(qx_fs_unmount(link.c_str(), VP_UNMOUNT_FORCE))) << "a link is not followed";
    ASSERT_TRUE(talvek::mount_of_path(target.path().c_str(), &entry));
    // The link's target has to stay mounted, or the refusal above would have come too late.
    EXPECT_EQ(entry.mount_point, target.path());
}

// A holder that no process shows (a descriptor in flight, as a lookup
// crossing the mount point holds it for an instant) is waited out: the
// unmount goes through once it lets go. One a process shows, an open file,
// fails it at once, without a pause.
TEST(FsUnmount, AHolderNoProcessShowsIsWaitedOutALastingOneFailsAtOnce)
{
    talvek::testing::TempRoot root;
    const std::string point = root.join("pool");
    talvek::service::test::Mount tmpfs(point);
    talvek::testing::DescriptorInFlight inFlight(
        ::open((point + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(inFlight.held());
    const std::uint64_t before = qx_fs_unmount_busy_waits();
    // Runs on another thread because the call blocks until the descriptor is let go.
    auto unmount = std::async(std::launch::async, [&] { return qx_fs_unmount(point.c_str(), 0); });
    // Letting go before the unmount has met the busy mount would let it succeed without waiting.
    // The counter going up proves that it is already in the wait.
    ASSERT_TRUE(eventually([&] { return qx_fs_unmount_busy_waits() > before; })) << "found busy, waiting";
    inFlight.LetGo();
    EXPECT_TRUE(qx_succeeded(unmount.get()));
    talvek::MountEntry entry;
    ASSERT_TRUE(talvek::mount_of_path(point.c_str(), &entry));
    EXPECT_NE(entry.mount_point, point) << "no longer mounted";

    talvek::service::test::Mount again(root.join("again"));
    const int held = ::open((again.path() + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    const std::uint64_t waits = qx_fs_unmount_busy_waits();
    EXPECT_TRUE(qx_is_code(qx_fs_unmount(again.path().c_str(), 0), QX_CODE_BUSY));
    EXPECT_EQ(qx_fs_unmount_busy_waits(), waits) << "failed without a pause";
    ::close(held);
    ASSERT_TRUE(talvek::mount_of_path(again.path().c_str(), &entry));
    EXPECT_EQ(entry.mount_point, again.path()) << "still mounted";
}

} // namespace
