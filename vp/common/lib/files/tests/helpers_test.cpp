/*
 * Runs the VP file helpers against real mounts: mount point names, flags, sizes, deletion of
 * trees, creation of paths and folder statistics. HelpersTest mounts a tmpfs volume for each test,
 * and TreeTest adds a tree with a link to a second volume, which a test can also bind inside it.
 * Many expectations concern links, mounts, missing items and stop requests, where a helper has to
 * leave something alone or report failure. Stop requests come from wxThread objects that are
 * passed in without being run and answer by counting calls.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <wx/init.h>

#include "plain_user.h"
#include "scratch_volumes.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"

namespace {

using namespace vpfiles_test;

wxString W(const std::string& s)
{
    // FromUTF8 gives an empty string for bytes that are not UTF-8, so such names need
    // VP::PathFromBytes.
    return wxString::FromUTF8(s);
}

class HelpersTest : public ::testing::Test {
  protected:
    void SetUp() override { vol_ = volumes_.Tmpfs("M"); }
    ScratchVolumes volumes_;
    std::string vol_;
};

TEST_F(HelpersTest, MountPointsAreOneNameBelowVolumes)
{
    const std::string prefix = volumes_.Root().join("Volumes/");
    EXPECT_EQ(VP::OSXConstructPoolMountLocationFromPoolName(W("Media")).utf8_string(), prefix + "Media");
    // The last case drops the slash and gives a sibling called VolumesMedia, which a comparison
    // without the slash would accept; Media/Sub is one level too deep, and the dot names are no
    // folders of their own.
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {{prefix + "Media", true}, {prefix + "Pool \xc3\xa9t\xc3\xa9", true},
                 {prefix, false},          {prefix + "Media/Sub", false},
                 {"/Users/Media", false},  {prefix + ".", false},
                 {prefix + "..", false},   {prefix.substr(0, prefix.size() - 1) + "Media", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(VP::MountPointIsValid(W(c.path)), c.valid) << c.path;
        EXPECT_EQ(VP::MountPointIsValid(c.path.c_str()), c.valid) << c.path;
    }
    // The cast selects the const char* overload, which takes null as an invalid mount point.
    EXPECT_FALSE(VP::MountPointIsValid(static_cast<const char*>(nullptr)));
    // Names are bytes: one that is not UTF-8 is a mount point as well.
    EXPECT_TRUE(VP::MountPointIsValid((prefix + "caf\xe9").c_str()));
    // The same byte name through a wxString: 0xe9 opens a longer UTF-8 sequence that is not
    // finished here, so W() could not carry it.
    EXPECT_TRUE(VP::MountPointIsValid(VP::PathFromBytes(prefix + "caf\xe9")));
}

TEST_F(HelpersTest, QuestionsAboutItems)
{
    const std::string file = vol_ + "/plain.txt", dot = vol_ + "/.profile", flagged = vol_ + "/flagged.txt";
    WriteFile(file, "12345");
    WriteFile(dot, "");
    WriteFile(flagged, "");
    SetFlags(flagged, VP::FILE_FLAG_HIDDEN | VP::FILE_FLAG_LOCKED);
    ASSERT_EQ(::symlink("/nowhere/at/all", (vol_ + "/dangling").c_str()), 0);

    EXPECT_TRUE(VP::LinkExists(W(vol_ + "/dangling")));
    EXPECT_FALSE(VP::LinkExists(W(file)));
    EXPECT_FALSE(VP::LinkExists(W(vol_ + "/missing")));
    // A missing file is reported as in use, so the answer true does not prove that the file
    // exists.
    EXPECT_TRUE(VP::FileIsInUse(W(vol_ + "/missing")));

    EXPECT_TRUE(VP::FileIsHidden(W(dot)));
    EXPECT_TRUE(VP::FileIsHidden(W(flagged)));
    EXPECT_FALSE(VP::FileIsHidden(W(file)));
    EXPECT_FALSE(VP::FileIsHidden(W(vol_ + "/dangling")));
    EXPECT_FALSE(VP::FileIsHidden(W(vol_ + "/")));

    EXPECT_TRUE(VP::FileIsReadonly(W(flagged)));
    EXPECT_FALSE(VP::FileIsReadonly(W(file)));
    EXPECT_FALSE(VP::FileIsReadonly(W(vol_ + "/dangling")));
    EXPECT_TRUE(VP::MakeFileNonReadonly(W(flagged)));
    EXPECT_FALSE(VP::FileIsReadonly(W(flagged)));
    EXPECT_TRUE(VP::FileIsHidden(W(flagged))); // the other flags stay

    EXPECT_EQ(VP::GetFileSize(W(file)), 5u);
    EXPECT_EQ(VP::GetFileSize(W(vol_ + "/dangling")), 15u); // the link's own size
    // Failure is marked by the largest value because 0 is the real size of an empty file.
    EXPECT_EQ(VP::GetFileSize(W(vol_ + "/missing")), ~0ull);

    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(VP::GetFileModificationTime(W(file)).GetTicks(), 1600000000);
    EXPECT_FALSE(VP::GetFileModificationTime(W(vol_ + "/missing")).IsValid());
}

// A tree with a link to a folder outside it and a bind mount inside it.
class TreeTest : public HelpersTest {
  protected:
    void SetUp() override
    {
        // Must come first: it sets vol_, below which the tree is made.
        HelpersTest::SetUp();
        outside_ = volumes_.Tmpfs("Outside");
        WriteFile(outside_ + "/precious", "keep me");
        tree_ = vol_ + "/tree";
        ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tree_ + "/sub").c_str(), 0755), 0);
        WriteFile(tree_ + "/a", std::string(100, 'a'));
        WriteFile(tree_ + "/sub/.b", std::string(20, 'b'));
        ASSERT_EQ(::symlink(outside_.c_str(), (tree_ + "/sub/link").c_str()), 0);
    }
    void BindInside() { volumes_.Bind(outside_, tree_ + "/sub/bound", false); }
    std::string outside_, tree_;
};

TEST_F(TreeTest, TotalSizeCountsLinksByOwnSizeAndStaysOnOneMount)
{
    // A link's size is the length of its target, here the path in outside_; the 120 is 100 bytes
    // of a and 20 of sub/.b.
    const qx_ui64 link_size = outside_.size();
    EXPECT_EQ(VP::GetDirTotalSize(W(tree_)), 120u + link_size);
    BindInside();
    // Entering the mount would add the 7 bytes of precious.
    EXPECT_EQ(VP::GetDirTotalSize(W(tree_)), 120u + link_size);
    EXPECT_EQ(VP::GetDirTotalSize(W(vol_ + "/missing")), ~0ull);

    // One entry whose size cannot be read spoils the total.
    ASSERT_EQ(::chmod((tree_ + "/sub").c_str(), 0744), 0); // listable, not searchable, for others
    const std::string tree = tree_;
    // The lambda turns the expected ~0ull into status 0. Root would not do here, as the missing
    // search permission does not stop it.
    EXPECT_EQ(
        talvek::testing::run_as_plain_user([&] { return VP::GetDirTotalSize(W(tree)) == ~0ull ? 0 : 1; }), 0);
}

TEST_F(TreeTest, DeleteDirTreeNeverFollowsLinksNorCrossesMounts)
{
    BindInside();
    // The mount at sub/bound cannot go, so the call as a whole reports failure.
    qx_result r = VP::DeleteDirTree(W(tree_));
    EXPECT_TRUE(qx_failed(r));
    EXPECT_EQ(ReadFile(outside_ + "/precious"), "keep me");
    EXPECT_EQ(ReadFile(tree_ + "/sub/bound/precious"), "keep me");

    // Nor is a mount point itself emptied when it is the folder named.
    EXPECT_TRUE(qx_failed(VP::DeleteDirTree(W(tree_ + "/sub/bound"))));
    EXPECT_EQ(ReadFile(outside_ + "/precious"), "keep me");

    // Without the mount, sub/bound is an ordinary folder again and the same call succeeds.
    ASSERT_EQ(::umount2((tree_ + "/sub/bound").c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(qx_failed(VP::DeleteDirTree(W(tree_))));
    EXPECT_FALSE(Exists(tree_));
    EXPECT_EQ(ReadFile(outside_ + "/precious"), "keep me"); // the link was removed, not followed
    EXPECT_TRUE(qx_is_code(VP::DeleteDirTree(W(tree_)), QX_CODE_SOURCE_NOT_REMOVED));
}

// A worker whose stop request arrives after `checks` looks.
class StoppingAfter : public wxThread {
  public:
    explicit StoppingAfter(int checks) : checks_(checks) {}
    // Counts down before comparing: with 0 the first look gives -1 and asks to stop, with 1000 the
    // first thousand looks return false.
    bool TestDestroy() override { return --checks_ < 0; }
    ExitCode Entry() override { return nullptr; }

  private:
    int checks_;
};

TEST_F(TreeTest, DeleteDirTreeStopsWhenItsWorkerIsAskedTo)
{
    wxInitializer wx; // wxThread's bookkeeping
    StoppingAfter atOnce(0);
    EXPECT_TRUE(qx_is_code(VP::DeleteDirTree(W(tree_), &atOnce), QX_CODE_CANCELLED));
    EXPECT_EQ(ReadFile(tree_ + "/a"), std::string(100, 'a')); // nothing removed
    EXPECT_TRUE(Exists(tree_ + "/sub/.b"));

    StoppingAfter never(1000);
    EXPECT_EQ(VP::DeleteDirTree(W(tree_), &never), qx_success());
    EXPECT_FALSE(Exists(tree_));
}

TEST_F(HelpersTest, DeleteEmptyDirTreeRemovesOnlyEmptyFolders)
{
    for (const char* f : {"/e", "/e/a", "/e/a/b", "/e/c", "/k", "/k/a", "/k/a/b"})
        ASSERT_EQ(::mkdir((vol_ + f).c_str(), 0755), 0);
    EXPECT_TRUE(VP::DeleteEmptyDirTree(W(vol_ + "/e")));
    EXPECT_FALSE(Exists(vol_ + "/e"));

    WriteFile(vol_ + "/k/.DS_Store", "");
    // One file keeps k and makes the result false, but the empty folders beside it are still
    // removed.
    EXPECT_FALSE(VP::DeleteEmptyDirTree(W(vol_ + "/k")));
    EXPECT_TRUE(Exists(vol_ + "/k/.DS_Store"));
    EXPECT_FALSE(Exists(vol_ + "/k/a"));
    EXPECT_TRUE(VP::DeleteEmptyDirTree(W("")));
}

TEST_F(HelpersTest, MakeSurePathExistsCopiesTemplateAttributes)
{
    const std::string pool = volumes_.Tmpfs("P"), member = volumes_.Tmpfs("M2");
    ASSERT_EQ(::mkdir((pool + "/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((pool + "/a/b").c_str(), 0750), 0);
    ASSERT_EQ(::chown((pool + "/a").c_str(), 11, 22), 0);
    SetXattr(pool + "/a/b", "user.tag", "b");
    SetFlags(pool + "/a/b", VP::FILE_FLAG_HIDDEN);

    wxString first;
    // Each folder made takes its attributes from the template folder at the same depth: the
    // member's a from the pool's a, a/b from a/b.
    ASSERT_TRUE(VP::MakeSurePathExists(W(member + "/a/b"), W(pool + "/a/b"), &first));
    // Of the two folders created, the topmost is reported, not the last.
    EXPECT_EQ(first.utf8_string(), member + "/a");
    struct stat st;
    ASSERT_EQ(::stat((member + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 11u);
    EXPECT_EQ(st.st_gid, 22u);
    ASSERT_EQ(::stat((member + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(GetXattr(member + "/a/b", "user.tag"), "b");
    EXPECT_TRUE(VP::FileIsHidden(W(member + "/a/b")));

    // Everything exists now: nothing is created. Without a template the
    // folders get 0755 (less the umask).
    ASSERT_TRUE(VP::MakeSurePathExists(W(member + "/a/b"), W(pool + "/a/b"), &first));
    // first still held the member's a from the earlier call, so it is cleared even when nothing is
    // made.
    EXPECT_TRUE(first.empty());
    ASSERT_TRUE(VP::MakeSurePathExists(W(member + "/x/y"), wxString(), &first));
    EXPECT_EQ(first.utf8_string(), member + "/x");
    EXPECT_TRUE(Exists(member + "/x/y"));
    // A missing template folder stops before anything is made.
    EXPECT_FALSE(VP::MakeSurePathExists(W(member + "/q/r"), W(pool + "/q/r"), &first));
    EXPECT_FALSE(Exists(member + "/q"));
}

struct StopAfter : wxThread {
    explicit StopAfter(int calls) : wxThread(wxTHREAD_JOINABLE), left(calls) {}
    ExitCode Entry() override { return nullptr; }
    // Compares before counting down: with 2 the first two looks return false and the third asks to
    // stop.
    bool TestDestroy() override { return left-- <= 0; }
    int left;
};

TEST_F(HelpersTest, FolderStatsCountEverythingAndStopWhenAsked)
{
    ASSERT_EQ(::mkdir((vol_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vol_ + "/d/e").c_str(), 0755), 0);
    WriteFile(vol_ + "/f1", "123");
    WriteFile(vol_ + "/.DS_Store", "45");
    WriteFile(vol_ + "/d/e/f2", "6789");
    ASSERT_EQ(::symlink("d", (vol_ + "/link").c_str()), 0);

    qx_ui64 files = 0, folders = 0, bytes = 0;
    // Static, so that a lambda without captures can reach it; cleared because it outlives one run
    // of the test.
    static std::vector<qx_ui64> per_folder_files;
    per_folder_files.clear();
    auto progress = [](qx_ui64 f, qx_ui64, qx_ui64, wxThread*) { per_folder_files.push_back(f); };
    ASSERT_TRUE(VP::GetFolderStats(W(vol_), &files, &folders, &bytes, nullptr, progress));
    EXPECT_EQ(files, 4u); // f1, .DS_Store, link, f2
    EXPECT_EQ(folders, 2u);
    EXPECT_EQ(bytes, 3u + 2u + 1u + 4u);
    // One report for each folder, parents first: the top folder has 3 files, d has none, d/e has
    // f2.
    EXPECT_EQ(per_folder_files, (std::vector<qx_ui64>{3, 0, 1}));

    wxInitializer wx; // wxThread needs the library's thread module
    ASSERT_TRUE(wx.IsOk());
    StopAfter stop(2);
    files = folders = bytes = 0;
    // A stop is not a failure: the call still returns true, so the result alone does not tell that
    // the counts are partial.
    EXPECT_TRUE(VP::GetFolderStats(W(vol_), &files, &folders, &bytes, &stop, nullptr));
    EXPECT_EQ(files + folders, 0u); // stopped inside the top folder: its counts are not added

    EXPECT_FALSE(VP::GetFolderStats(W(vol_ + "/missing"), &files, nullptr, nullptr, nullptr, nullptr));
}

} // namespace

namespace {

// A member folder is reached from the member's root without a link, a ".."
// or another file system; a folder not made yet counts by what exists of it.
TEST_F(HelpersTest, FoldersBeneathAMembersRootWithoutLinks)
{
    ASSERT_EQ(::mkdir((vol_ + "/docs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vol_ + "/docs/sub").c_str(), 0755), 0);
    const std::string outside = volumes_.Tmpfs("Other");
    ASSERT_EQ(::symlink(outside.c_str(), (vol_ + "/out").c_str()), 0);
    // This link stays within the member, yet inside/sub is refused: the link itself counts, not
    // where it leads.
    ASSERT_EQ(::symlink("docs", (vol_ + "/inside").c_str()), 0);
    ASSERT_EQ(::mkdir((vol_ + "/mounted").c_str(), 0755), 0);
    // A second file system below vol_, so mounted is refused although its path holds no link.
    ASSERT_EQ(::mount("talvek-test", (vol_ + "/mounted").c_str(), "tmpfs", 0, "size=1m"), 0);
    // docs/new/deeper does not exist beyond docs, so docs decides; out/new and mounted/new fail by
    // the part that exists. A leading slash still means a path below the member's root.
    struct Case {
        const char* relative;
        bool beneath;
    } cases[] = {{"", true},         {"docs", true},        {"/docs/sub", true},   {"docs/new/deeper", true},
                 {"out", false},     {"out/new", false},    {"inside/sub", false}, {"docs/../..", false},
                 {"mounted", false}, {"mounted/new", false}};
    for (const Case& c : cases)
        EXPECT_EQ(VP::FolderIsBeneathWithoutLinks(W(vol_), W(c.relative)), c.beneath) << c.relative;
    ::umount2((vol_ + "/mounted").c_str(), MNT_DETACH);
}

} // namespace
