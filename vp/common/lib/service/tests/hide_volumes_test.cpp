/*
 * Checks hiding and showing of volumes on real mounts inside a private mount namespace. A hidden
 * volume is recorded twice, as the x-gvfs-hide option in libmount's utab table and as a flag on
 * the volume's root, and the tests require the two to agree. The fixture points libmount at a
 * table in a temporary root, mounts members below it and counts the polling hooks. Each test then
 * hides or shows through the single-volume calls, the descriptor-driven call or the service
 * bodies, and compares the table text and flags before and after.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mountinfo.h"
#include "private_mounts.h"
#include "service_test_support.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_service_bodies.h"

namespace {

using namespace talvek::service::test;

// Count the calls of the two polling hooks. SetUp resets both, so each test can compare them with
// absolute numbers.
std::atomic<int> g_disabled{0};
std::atomic<int> g_enabled{0};

class HideVolumes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Mounts made here stay in this test's own namespace.
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
        // Made only after the switch of namespace, which is why `root_` is an optional and not a
        // plain member.
        root_.emplace();
        utab_ = root_->path() + "/utab";
        // libmount reads and writes this file in place of the system's own utab, so the tests can
        // compare its whole text.
        setenv("LIBMOUNT_UTAB", utab_.c_str(), 1);
        g_disabled = g_enabled = 0;
        talvek::service::HideVolumeHooks hooks;
        hooks.polling_temp_disable = [] { ++g_disabled; };
        hooks.polling_temp_enable = [] { ++g_enabled; };
        talvek::service::set_hide_volume_hooks(hooks);
    }
    // The order matters: the mounts lie below the temporary root and have to go before it is
    // removed, and the hooks are cleared so that none outlives its test.
    void TearDown() override
    {
        talvek::service::set_hide_volume_hooks({});
        mounts_.clear();
        unsetenv("LIBMOUNT_UTAB");
        root_.reset();
    }
    // Mounts a volume at `name` below the root and returns its path. Calling it again with the
    // same name mounts on top of what is there, which the tests on detached and covered mounts
    // rely on.
    std::string add_member(const std::string& name, unsigned long flags = 0)
    {
        auto& m = mounts_.emplace_back(std::make_unique<Mount>(root_->path() + "/" + name));
        if (flags != 0) {
            // MS_REMOUNT with MS_BIND changes the flags of this one mount, not of the file system
            // behind it.
            EXPECT_EQ(mount(nullptr, m->path().c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr), 0)
                << std::strerror(errno);
        }
        return m->path();
    }
    static qx_ui32 flags_of(const std::string& path)
    {
        qx_ui32 flags = 0;
        // A failed read is reported as a test failure and yields 0, so a caller would then see no
        // flags at all.
        EXPECT_TRUE(qx_succeeded(VP::ReadFileFlags(path.c_str(), flags)));
        return flags;
    }
    static std::string kernel_options(const std::string& path)
    {
        talvek::MountEntry entry;
        EXPECT_TRUE(talvek::mount_of_path(path.c_str(), &entry));
        return entry.options;
    }
    // The utab line hiding the tmpfs mounted at `path` now.
    static std::string hidden_line(const std::string& path)
    {
        talvek::MountEntry entry;
        EXPECT_TRUE(talvek::mount_of_path(path.c_str(), &entry));
        // With mount id 42 and no unique id, a member at /r/m gives "ID=42 SRC=tmpfs TARGET=/r/m
        // ROOT=/ OPTS=x-gvfs-hide". The ids tie the line to one mount and not just to its path, so
        // the text has to be built while that mount is the one on top.
        std::string line = "ID=" + std::to_string(entry.mount_id) + ' ';
        // 0 means that there is no never-reused id to be had; the line then carries no UNIQID
        // field.
        if (const std::uint64_t unique = talvek::unique_mount_id(path.c_str()); unique != 0)
            line += "UNIQID=" + std::to_string(unique) + ' ';
        return line + "SRC=tmpfs TARGET=" + path + " ROOT=/ OPTS=x-gvfs-hide\n";
    }
    // Needs both the table option and the flag. It is not the opposite of visible(): a volume with
    // just one of the two is neither, so a half-done hide or show fails either check.
    static bool hidden(const std::string& path)
    {
        return talvek::service::mount_has_hide_option(path.c_str()) &&
               (flags_of(path) & VP::FILE_FLAG_HIDDEN) != 0;
    }
    static bool visible(const std::string& path)
    {
        return !talvek::service::mount_has_hide_option(path.c_str()) &&
               (flags_of(path) & VP::FILE_FLAG_HIDDEN) == 0;
    }
    // Builds a pool descriptor with the members in the order of `paths`, which decides which of
    // them is the third in the failure test. The guids are seeded 1, 2, 3 and so on, so no two
    // members share one.
    std::vector<std::uint8_t> descriptor(const std::vector<std::string>& paths)
    {
        vpcore_pool_outline outline;
        outline.name = "Pool";
        std::uint8_t seed = 1;
        for (const std::string& p : paths) {
            vpcore_member_outline member;
            member.guid = guid_of(seed++);
            member.mount_path = p;
            outline.members.push_back(member);
        }
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(qx_succeeded(vpcore_descriptor_build(outline, &bytes)));
        return bytes;
    }

    std::optional<talvek::testing::TempRoot> root_;
    std::string utab_;
    std::vector<std::unique_ptr<Mount>> mounts_;
};

TEST_F(HideVolumes, HideRecordsOptionAndFlagThenShowKeepsOtherOptions)
{
    const std::string member = add_member("m", MS_NOSUID | MS_NODEV);
    const std::string other = add_member("other");
    // udisks' own entry and another mount's entry stay as they were.
    write_file(utab_, "SRC=tmpfs TARGET=" + member + " ROOT=/ OPTS=uhelper=udisks2\nSRC=tmpfs TARGET=" +
                          other + " ROOT=/ OPTS=x-keep\n");
    // A flag set beforehand shows that hiding adds its own bit and showing clears only that one.
    ASSERT_TRUE(qx_succeeded(VP::WriteFileFlags(member.c_str(), VP::FILE_FLAG_LOCKED)));
    const std::string kernel = kernel_options(member);

    ASSERT_TRUE(qx_succeeded(vplib_hide_volume_using_dontbrowse_flag(member.c_str(), 0)));
    EXPECT_TRUE(hidden(member));
    EXPECT_EQ(flags_of(member), VP::FILE_FLAG_LOCKED | VP::FILE_FLAG_HIDDEN);
    const std::string after_hide = read_file(utab_);
    // The new option is appended to the entry udisks already had, after a comma, and does not
    // become a second line for the same mount.
    EXPECT_NE(after_hide.find("OPTS=uhelper=udisks2,x-gvfs-hide"), std::string::npos) << after_hide;

    // Hiding again changes nothing.
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 1, 0)));
    EXPECT_EQ(read_file(utab_), after_hide);

    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 0, 0)));
    EXPECT_TRUE(visible(member));
    EXPECT_EQ(flags_of(member), VP::FILE_FLAG_LOCKED);
    const std::string after_show = read_file(utab_);
    EXPECT_NE(after_show.find("TARGET=" + member + " ROOT=/ OPTS=uhelper=udisks2\n"), std::string::npos)
        << after_show;
    EXPECT_NE(after_show.find("OPTS=x-keep"), std::string::npos) << after_show;
    // Hiding is kept in the table and the flag; the mount's kernel options must come out of it
    // unchanged.
    EXPECT_EQ(kernel_options(member), kernel);
    // Makes sure the comparison above was of real options and not of two empty strings.
    EXPECT_NE(kernel.find("nosuid"), std::string::npos);
    EXPECT_NE(kernel.find("nodev"), std::string::npos);
    EXPECT_TRUE(visible(other));
}

// Another program detaches a hidden member (its utab line stays behind) and a
// new volume is mounted at the same path: the old line does not hide it.
TEST_F(HideVolumes, LineOfADetachedMountDoesNotCountForTheNextMountAtItsPath)
{
    const std::string member = add_member("m");
    // Lines of other targets stay byte for byte, a gone mount's among them.
    const std::string others = "SRC=tmpfs TARGET=/elsewhere ROOT=/ OPTS=x-keep\n"
                               "ID=999999 SRC=/dev/sdz1 TARGET=/gone\\040too ROOT=/ OPTS=x-gvfs-hide\n";
    // The second line carries the hide option and the id of a mount that does not exist, yet names
    // another target, so it must survive. Its \040 is the table's escape for a space.
    write_file(utab_, others);
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 1, 0)));
    ASSERT_TRUE(hidden(member));
    EXPECT_EQ(read_file(utab_), others + hidden_line(member));

    // Detached directly through the kernel, behind libmount's back, so nothing removes the line
    // from the table.
    ASSERT_EQ(umount2(member.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    // The kernel hands the freed mount id to the next mount; without
    // never-reused ids the freed one is kept taken elsewhere.
    if (talvek::unique_mount_id(root_->path().c_str()) == 0)
        add_member("holder");
    add_member("m");
    EXPECT_TRUE(visible(member));

    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 1, 0)));
    EXPECT_TRUE(hidden(member));
    // The gone mount's line is replaced, not kept beside the new one.
    EXPECT_EQ(read_file(utab_), others + hidden_line(member));

    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 0, 0)));
    EXPECT_TRUE(visible(member));
    // The member's entry held only the hide option, so showing removes the whole line and leaves
    // the text the test began with.
    EXPECT_EQ(read_file(utab_), others);
}

// A mount covered by another at its path is still there: its line stays
// while the one on top is hidden and shown.
TEST_F(HideVolumes, CoveredMountKeepsItsLine)
{
    const std::string member = add_member("m");
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 1, 0)));
    // The table while only the lower mount is hidden; the checks below hold this text against the
    // later states.
    const std::string lower = read_file(utab_);
    add_member("m");
    // The new mount on top has the same path but another id, so the lower one's line must not
    // count for it.
    EXPECT_TRUE(visible(member));
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 1, 0)));
    EXPECT_TRUE(hidden(member));
    // A comparison of the beginning is enough: the line of the upper mount is added behind that of
    // the lower one.
    EXPECT_EQ(read_file(utab_).substr(0, lower.size()), lower);
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volume(nullptr, member.c_str(), 0, 0)));
    EXPECT_TRUE(visible(member));
    EXPECT_EQ(read_file(utab_), lower);
}

TEST_F(HideVolumes, ShowDropsAnEntryLeftWithoutOptionsAndShowsFlagOnlyVolumes)
{
    const std::string a = add_member("a");
    const std::string b = add_member("b");
    ASSERT_TRUE(qx_succeeded(vplib_hide_volume_using_dontbrowse_flag(a.c_str(), 0)));
    ASSERT_TRUE(qx_succeeded(vplib_show_volume_using_dontbrowse_flag(a.c_str(), 0)));
    // The hide option was the entry's only one, so the path must be gone from the table
    // altogether, not left with empty options.
    EXPECT_EQ(read_file(utab_).find(a), std::string::npos);

    // Only the flag set: showing clears it and touches no table.
    ASSERT_TRUE(qx_succeeded(VP::WriteFileFlags(b.c_str(), VP::FILE_FLAG_HIDDEN)));
    ASSERT_TRUE(qx_succeeded(vplib_show_volume_using_dontbrowse_flag(b.c_str(), 0)));
    EXPECT_TRUE(visible(b));
    EXPECT_EQ(read_file(utab_).find(b), std::string::npos);
}

TEST_F(HideVolumes, TableFailingAtThirdMemberShowsTheFirstTwoAgain)
{
    const std::string m1 = add_member("m1");
    const std::string m2 = add_member("m2");
    const std::string m3 = add_member("m3", MS_RDONLY); // its flag cannot be written
    const std::string m4 = add_member("m4");
    // The read-only member stands third, so two members are already hidden when the call fails and
    // a fourth is still to come.
    const auto bytes = descriptor({m1, m2, m3, m4});

    const qx_result r = vplib_hide_show_volumes(bytes.data(), bytes.size(), 1, 0);
    EXPECT_TRUE(qx_failed(r));
    // The first two must have been taken back, both table line and flag; the fourth must not be
    // left hidden either.
    EXPECT_TRUE(visible(m1));
    EXPECT_TRUE(visible(m2));
    EXPECT_TRUE(visible(m4));
    // The hooks come as a pair even when the call fails; a missing enable would leave polling off.
    EXPECT_EQ(g_disabled, 1);
    EXPECT_EQ(g_enabled, 1);

    // The same mounts without the read-only one: hiding them now succeeds, so the undone attempt
    // left nothing in the way.
    const auto good = descriptor({m1, m2, m4});
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volumes(good.data(), good.size(), 1, 0)));
    for (const auto& m : {m1, m2, m4})
        EXPECT_TRUE(hidden(m)) << m;
    ASSERT_TRUE(qx_succeeded(vplib_hide_show_volumes(good.data(), good.size(), 0, 0)));
    for (const auto& m : {m1, m2, m4})
        EXPECT_TRUE(visible(m)) << m;
    // One pair for each of the three calls: the failed hide, the hide and the show. The number of
    // members does not matter.
    EXPECT_EQ(g_disabled, 3);
    EXPECT_EQ(g_enabled, 3);
}

TEST_F(HideVolumes, FailuresOfOtherKinds)
{
    const std::string missing = root_->path() + "/nothing";
    EXPECT_TRUE(qx_failed(vplib_hide_show_volume(nullptr, missing.c_str(), 1, 0)));
    EXPECT_TRUE(qx_is_code(vplib_remount_volume(nullptr, "/x", 0, VP_MNT_DONTBROWSE), QX_CODE_GENERIC));
    EXPECT_TRUE(qx_is_code(vplib_hide_show_quellan_volume("/x", 1, 0), QX_CODE_GENERIC));

    // A broken descriptor is refused before anything is touched.
    const std::uint8_t junk[8] = {};
    EXPECT_TRUE(qx_failed(vplib_hide_show_volumes(junk, sizeof junk, 1, 0)));
    // The hook was never called, so the descriptor is checked before polling is paused.
    EXPECT_EQ(g_disabled, 0);

    const std::string dir = root_->path() + "/made";
    EXPECT_EQ(vplib_create_dir_if_not_exists(dir.c_str()), 0);
    // A folder that is already there counts as success, so the call can be repeated.
    EXPECT_EQ(vplib_create_dir_if_not_exists(dir.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The folder gets search permission only: it can be passed through, but not listed or written
    // by ordinary users.
    EXPECT_EQ(st.st_mode & 0777, 0111u);
    // Only the last component is made. With the parent missing the errno value itself comes back,
    // not a qx_result.
    EXPECT_EQ(vplib_create_dir_if_not_exists((missing + "/deeper/x").c_str()), ENOENT);
}

// The service operations on one volume: a volume named only by its path
// needs a type to be hidden; both reach the volume through the RPC bodies.
TEST_F(HideVolumes, HideAndShowVolumeOperations)
{
    const std::string member = add_member("m");
    const vp_service_bodies bodies = vp_GetServiceBodies();
    // The first call names no volume at all, the second gives a path but type 0; both are refused
    // as invalid arguments.
    EXPECT_TRUE(qx_is_code(bodies.HideVolume(nullptr, nullptr, nullptr, 1), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(bodies.HideVolume(nullptr, member.c_str(), nullptr, 0), QX_CODE_INVALID_ARGUMENT));
    // The refused calls must have changed neither the table nor the flag.
    EXPECT_TRUE(visible(member));
    ASSERT_TRUE(qx_succeeded(bodies.HideVolume(nullptr, member.c_str(), nullptr, 1)));
    EXPECT_TRUE(hidden(member));
    EXPECT_TRUE(
        qx_is_code(bodies.ShowVolume(nullptr, nullptr, nullptr, 0, nullptr), QX_CODE_INVALID_ARGUMENT));
    // Showing needs no type: the path alone is enough here, whereas the hide above was refused
    // with a 0.
    ASSERT_TRUE(qx_succeeded(bodies.ShowVolume(nullptr, member.c_str(), nullptr, 0, nullptr)));
    EXPECT_TRUE(visible(member));
    // A path that is no volume: the statfs failure comes back.
    EXPECT_EQ(qx_result_code(vp_impl_HideVolume(nullptr, (root_->path() + "/none").c_str(), nullptr, 1)),
              ENOENT);
}

} // namespace
