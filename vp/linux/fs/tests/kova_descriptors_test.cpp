// kova's open descriptors after a stat of every one of 100,000 files: the
// kernel keeps their entries, so a descriptor held per looked-up file would
// run kova out of descriptors; what it holds stays near the folder count.
// And a walk of more folders than kova may hold descriptors for.
#include <fcntl.h>
#include <sys/utsname.h>

#include <cstdio>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

// Descriptors on files (a mount's rings and their stop events, made once
// INIT is answered, are not counted).
std::size_t descriptors_of(pid_t pid)
{
    std::size_t n = 0;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        if (std::filesystem::read_symlink(e.path(), ignored).string().rfind("anon_inode:", 0) != 0)
            ++n;
    return n;
}

TEST_F(KovaProcess, StatOfManyFilesHoldsDescriptorsPerFolderNotPerFile)
{
    constexpr int kFolders = 50, kFilesPerFolder = 2000;
    Member& a = member(64);
    Member& b = member(64);
    // Made on the members directly: half the folders on each, one on both.
    for (int f = 0; f < kFolders; ++f) {
        Member& m = f % 2 == 0 ? a : b;
        const std::string folder = m.at("d" + std::to_string(f));
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            const int fd = open((folder + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0) << errno;
            close(fd);
        }
    }
    std::filesystem::create_directories(b.at("d0"));
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a, &b}), point), 0u);
    const std::size_t before = descriptors_of(pid_);

    struct stat st {};
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kFilesPerFolder; ++i) {
            const std::string name = point + "/d" + std::to_string(f) + "/f" + std::to_string(i);
            ASSERT_EQ(stat(name.c_str(), &st), 0) << name << ": " << errno;
        }
    const std::size_t after = descriptors_of(pid_);
    // One per member side of each folder, and a little slack for the loop.
    EXPECT_LE(after, before + kFolders + 1 + 16) << "before " << before;
}

// kova started with 1,024 descriptors at most.
class FewDescriptors : public KovaProcess {
  protected:
    std::vector<std::string> launcher() const override
    {
        return {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
    }
};

// The kernel can be asked to forget nodes from 6.18 on.
bool kernel_forgets_on_request()
{
    utsname u{};
    int major = 0, minor = 0;
    return uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 18));
}

TEST_F(FewDescriptors, AWalkOfMoreFoldersThanKovaHasDescriptorsForReachesThemAll)
{
    if (!kernel_forgets_on_request())
        GTEST_SKIP() << "this kernel cannot be asked to forget nodes";
    constexpr int kTop = 30, kEach = 80; // 2,430 folders, more than twice the limit
    Member& a = member(64);
    Member& b = member(64);
    for (int t = 0; t < kTop; ++t)
        for (int s = 0; s < kEach; ++s) {
            // Leaves take turns: each top folder has a copy on both members.
            Member& m = (t + s) % 2 == 0 ? a : b;
            const std::string leaf = "t" + std::to_string(t) + "/s" + std::to_string(s);
            std::filesystem::create_directories(m.at(leaf));
            std::ofstream(m.at(leaf + "/f")) << leaf;
        }
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a, &b}), point), 0u);

    int folders = 0, files = 0, wrong = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(point, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error)) {
            ++folders;
        } else if (!error) {
            ++files;
            std::string text;
            std::ifstream(it->path()) >> text;
            const std::string leaf = it->path().parent_path().lexically_relative(point).string();
            wrong += text == leaf ? 0 : 1;
        }
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(folders, kTop * (kEach + 1));
    EXPECT_EQ(files, kTop * kEach);
    EXPECT_EQ(wrong, 0);
    // The pool goes on serving: a new file, a listing, and the walk again.
    std::ofstream(point + "/after") << "x";
    EXPECT_TRUE(std::filesystem::exists(point + "/after"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(point, error), {}), kTop + 1);
    EXPECT_FALSE(error) << error.message();
    int again = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(point, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        ++again;
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(again, kTop * (kEach + 1) + kTop * kEach + 1);
}

} // namespace
} // namespace talvek::kova::test
