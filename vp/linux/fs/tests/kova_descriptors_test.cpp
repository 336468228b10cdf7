// kova's open descriptors after a stat of every one of 100,000 files: the
// kernel keeps their entries, so a descriptor held per looked-up file would
// run kova out of descriptors; what it holds stays near the folder count.
#include <fcntl.h>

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

} // namespace
} // namespace talvek::kova::test
