// Walking a member's copy of a folder: names by their bytes, nothing entered
// through a link or another file system, a link looked at as itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "scratch_volumes.h"
#include "vplib/vp_member_folder.h"

namespace {

using namespace vpfiles_test;

// Name → kind ('d' folder, 'l' link, 'f' other) of every entry listed.
std::map<std::string, char> Kinds(VP::FolderEntries& entries)
{
    std::map<std::string, char> kinds;
    std::string_view name;
    while (entries.Next(name)) {
        struct stat st;
        EXPECT_TRUE(entries.Stat(name.data(), st)) << name;
        kinds[std::string(name)] = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    }
    EXPECT_EQ(entries.Error(), 0);
    return kinds;
}

class MemberFolder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root_ = volumes_.Tmpfs("M");
        elsewhere_ = volumes_.Tmpfs("E");
        for (const char* folder : {"/docs", "/docs/sub", "/docs/.hidden"})
            ASSERT_EQ(::mkdir((root_ + folder).c_str(), 0755), 0);
        WriteFile(root_ + "/docs/caf\xe9", "x"); // not UTF-8
        WriteFile(root_ + "/docs/.DS_Store", "x");
        WriteFile(elsewhere_ + "/secret", "x");
        ASSERT_EQ(::symlink("sub", (root_ + "/docs/to_sub").c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere_.c_str(), (root_ + "/docs/out").c_str()), 0);
    }
    ScratchVolumes volumes_;
    std::string root_;
    std::string elsewhere_;
};

TEST_F(MemberFolder, ListsEveryNameByItsBytesAndLinksAsThemselves)
{
    VP::FolderEntries entries(root_, "docs");
    ASSERT_TRUE(entries.IsOpen()) << entries.Error();
    const std::map<std::string, char> expected{{"sub", 'd'},       {".hidden", 'd'}, {"caf\xe9", 'f'},
                                               {".DS_Store", 'f'}, {"to_sub", 'l'},  {"out", 'l'}};
    EXPECT_EQ(Kinds(entries), expected);
    EXPECT_TRUE(VP::IsExcludedName(".DS_Store"));
    EXPECT_FALSE(VP::IsExcludedName("caf\xe9"));

    // A folder the caller opened and read from is listed from its start,
    // and stays the caller's.
    const int fd = ::open((root_ + "/docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        VP::FolderEntries first(fd);
        std::string_view name;
        ASSERT_TRUE(first.Next(name));
    }
    VP::FolderEntries again(fd);
    EXPECT_EQ(Kinds(again), expected);
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0) << "the caller's descriptor was closed";
    ::close(fd);
}

// A folder reached through a link, another file system or "..": never
// entered, whatever it holds.
TEST_F(MemberFolder, NoFolderIsEnteredThroughALinkOrAnotherFileSystem)
{
    ASSERT_EQ(::mkdir((root_ + "/mnt").c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", (root_ + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    const struct {
        const char* relative;
        int error;
    } cases[] = {
        {"docs/to_sub", ELOOP}, {"docs/out", ELOOP}, {"docs/out/", ELOOP},      {"mnt", EXDEV},
        {"docs/../..", EXDEV},  {"missing", ENOENT}, {"docs/caf\xe9", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        VP::FolderEntries entries(root_, c.relative);
        EXPECT_FALSE(entries.IsOpen());
        EXPECT_EQ(entries.Error(), c.error);
        std::string_view name;
        EXPECT_FALSE(entries.Next(name));
    }
    ::umount2((root_ + "/mnt").c_str(), MNT_DETACH);
    VP::FolderEntries root(root_, "");
    EXPECT_TRUE(root.IsOpen());
}

} // namespace
