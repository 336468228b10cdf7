/*
 * Checks that file attributes survive the trip between disk and memory, how two snapshots compare,
 * and which paths count as packages, using real files on a tmpfs volume. Each test gets its own
 * fixture object, so SetUp asks for a volume anew and no files are shared between tests. Snapshot
 * reads a file's attributes into an object, which the tests then apply to a second file or compare
 * with another snapshot. The raw extended attributes are read back as well, so the stored format
 * is checked apart from the functions that write it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "scratch_volumes.h"
#include "vplib/vp_file_attributes.h"

namespace {

using namespace vpfiles_test;
using VP::OSXFileAttributes;

class AttributesTest : public ::testing::Test {
  protected:
    void SetUp() override { vol_ = volumes_.Tmpfs("A"); }
    OSXFileAttributes Snapshot(const std::string& path)
    {
        OSXFileAttributes s;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one. After a failure the caller still gets s and
        // carries on.
        EXPECT_FALSE(qx_failed(VP::GetFileAttributes(wxString::FromUTF8(path), s))) << path;
        return s;
    }
    ScratchVolumes volumes_;
    std::string vol_;
};

TEST_F(AttributesTest, FlagsLiveInOneAttributeThatZeroRemoves)
{
    const std::string f = vol_ + "/f";
    WriteFile(f, "x");
    // Starts at a nonzero value so that the 0 below proves the read stored a result for a file
    // without the attribute.
    qx_ui32 flags = 99;
    ASSERT_FALSE(qx_failed(VP::ReadFileFlags(f.c_str(), flags)));
    EXPECT_EQ(flags, 0u);
    ASSERT_FALSE(qx_failed(VP::WriteFileFlags(f.c_str(), VP::FILE_FLAG_HIDDEN | VP::FILE_FLAG_LOCKED)));
    // The flags are stored as four bytes, lowest first: 0x8002 becomes 02 80 00 00. The explicit
    // length keeps the trailing zero bytes in the expected string.
    EXPECT_EQ(GetXattr(f, "user.talvek.flags"), std::string("\x02\x80\x00\x00", 4));
    ASSERT_FALSE(qx_failed(VP::ReadFileFlags(f.c_str(), flags)));
    EXPECT_EQ(flags, 0x8002u);
    ASSERT_FALSE(qx_failed(VP::WriteFileFlags(f.c_str(), 0)));
    EXPECT_EQ(GetXattr(f, "user.talvek.flags"), "<none>");
    // A value that is not four bytes is not ours to interpret.
    SetXattr(f, "user.talvek.flags", "abc");
    EXPECT_TRUE(qx_failed(VP::ReadFileFlags(f.c_str(), flags)));
}

TEST_F(AttributesTest, SnapshotReadsWritesAndKeepsEmptyAttribute)
{
    const std::string a = vol_ + "/a", b = vol_ + "/b";
    WriteFile(a, "a");
    WriteFile(b, "b");
    ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
    // Giving a file to another user needs root or CAP_CHOWN; without it the test stops here.
    ASSERT_EQ(::chown(a.c_str(), 123, 456), 0);
    SetXattr(a, "user.empty", "");
    // The length is passed because the value begins with a zero byte, which would otherwise end
    // the string at once.
    SetXattr(a, "user.data", std::string("\0\1\2", 3));
    SetFlags(a, VP::FILE_FLAG_HIDDEN);
    SetXattr(b, "user.other", "kept: a snapshot only sets");

    OSXFileAttributes s = Snapshot(a);
    EXPECT_EQ(s.mode & 07777, 0640);
    EXPECT_EQ(s.owner, 123u);
    EXPECT_EQ(s.group, 456u);
    EXPECT_EQ(s.flags, VP::FILE_FLAG_HIDDEN);
    ASSERT_TRUE(s.extendedAttributes);
    ASSERT_EQ(s.extendedAttributes->Attributes().count("user.empty"), 1u);
    // Present with size 0, which is distinct from absent; the ASSERT on the count keeps at() from
    // throwing.
    EXPECT_EQ(s.extendedAttributes->Attributes().at("user.empty").GetSize(), 0u);

    ASSERT_FALSE(qx_failed(VP::SetFileAttributes(wxString::FromUTF8(b), s)));
    struct stat st;
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 123u);
    EXPECT_EQ(GetXattr(b, "user.empty"), "");
    EXPECT_EQ(GetXattr(b, "user.data"), std::string("\0\1\2", 3));
    EXPECT_EQ(GetXattr(b, "user.talvek.flags"), std::string("\x00\x80\x00\x00", 4));
    EXPECT_EQ(GetXattr(b, "user.other"), "kept: a snapshot only sets");

    // A flag the target had and the snapshot lacks is cleared.
    ASSERT_EQ(::removexattr(a.c_str(), "user.talvek.flags"), 0);
    // The fresh snapshot of a has no flags, so applying it must remove b's attribute, not leave
    // four zero bytes.
    ASSERT_FALSE(qx_failed(VP::SetFileAttributes(wxString::FromUTF8(b), Snapshot(a))));
    EXPECT_EQ(GetXattr(b, "user.talvek.flags"), "<none>");

    OSXFileAttributes missing;
    EXPECT_TRUE(qx_failed(VP::GetFileAttributes(wxString::FromUTF8(vol_ + "/none"), missing)));
}

TEST_F(AttributesTest, ComparisonSemantics)
{
    const std::string a = vol_ + "/a", b = vol_ + "/b";
    WriteFile(a, "a");
    WriteFile(b, "b");
    SetXattr(a, "user.empty", "");
    SetXattr(b, "user.empty", "");
    ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(b.c_str(), 0644), 0);
    OSXFileAttributes sa = Snapshot(a), sb = Snapshot(b);
    using S = OSXFileAttributes;

    // Only the mode differs.
    for (auto semantics : {S::COMPARE_ALL_BASIC, S::COMPARE_HIDDEN_FLAG})
        EXPECT_TRUE(sa.BasicAttributesAreEqualTo(sb, semantics));
    EXPECT_FALSE(sa.SecurityAttributesAreEqualTo(sb, S::COMPARE_ALL_BASIC));

    // Flags that differ in every bit but the hidden one.
    sa.flags = 0xFFFF7FFF | VP::FILE_FLAG_HIDDEN;
    // With the hidden bit at 0x8000, sa.flags is 0xFFFFFFFF and sb.flags 0x8000, so only the
    // hidden bit agrees.
    sb.flags = VP::FILE_FLAG_HIDDEN;
    EXPECT_TRUE(sa.BasicAttributesAreEqualTo(sb, S::COMPARE_HIDDEN_FLAG));
    EXPECT_FALSE(sa.BasicAttributesAreEqualTo(sb, S::COMPARE_ALL_BASIC));
    sb.flags = 0;
    EXPECT_FALSE(sa.BasicAttributesAreEqualTo(sb, S::COMPARE_HIDDEN_FLAG));

    // Extended attributes: an empty value differs from a one-byte value and
    // from its absence; one side without a map differs, both without agree.
    sa.flags = sb.flags = 0;
    // A baseline: with equal flags the snapshots match, so the mismatches below come from the
    // extended attribute alone.
    EXPECT_TRUE(sa.BasicAttributesAreEqualTo(sb, S::COMPARE_ALL_BASIC));
    SetXattr(b, "user.empty", "x");
    // A snapshot does not follow its file, so b is read again after each change.
    sb = Snapshot(b);
    EXPECT_FALSE(sa.BasicAttributesAreEqualTo(sb, S::COMPARE_ALL_BASIC));
    ASSERT_EQ(::removexattr(b.c_str(), "user.empty"), 0);
    sb = Snapshot(b);
    EXPECT_FALSE(sa.BasicAttributesAreEqualTo(sb, S::COMPARE_ALL_BASIC));
    OSXFileAttributes bare1, bare2;
    EXPECT_TRUE(bare1.BasicAttributesAreEqualTo(bare2, S::COMPARE_ALL_BASIC));
    EXPECT_FALSE(bare1.BasicAttributesAreEqualTo(sa, S::COMPARE_ALL_BASIC));
    // Both sides are the same object, so only the semantics value can make this false.
    EXPECT_FALSE(sa.BasicAttributesAreEqualTo(sa, static_cast<S::ComparisonSemanticsType>(7)));

    // Copies of a snapshot share nothing the original can change.
    OSXFileAttributes copy = sa;
    sa.extendedAttributes.reset();
    ASSERT_TRUE(copy.extendedAttributes);
    EXPECT_EQ(copy.extendedAttributes->Attributes().count("user.empty"), 1u);
}

TEST_F(AttributesTest, PackageIsAFolderWithAPackageExtension)
{
    // The order matters: mkdir does not create parents, so Tool.app must come before the folder
    // inside it.
    for (const char* folder : {"/Tool.app", "/Doc.RTFD", "/.app", "/Plain", "/Tool.app/Contents.bundle"})
        ASSERT_EQ(::mkdir((vol_ + folder).c_str(), 0755), 0);
    WriteFile(vol_ + "/File.app", "");
    // The link points to a real package folder and is still expected to be no package itself.
    ASSERT_EQ(::symlink("Tool.app", (vol_ + "/Link.app").c_str()), 0);
    struct Case {
        const char* path;
        bool package;
    } cases[] = {{"/Tool.app", true},    {"/Tool.app/", true},
                 {"/Doc.RTFD", true},    {"/Tool.app/Contents.bundle", true},
                 {"/.app", false},       {"/Plain", false},
                 {"/File.app", false},   {"/Link.app", false},
                 {"/Missing.app", false}};
    for (const Case& c : cases)
        EXPECT_EQ(VP::OSXPathIsPackagedDir(wxString::FromUTF8(vol_ + c.path)), c.package) << c.path;
}

} // namespace
