/*
 * Runs the file calls and the platform questions against real files below a temporary root that
 * the fixture makes anew for each test. Tests build paths with path(), create what they need there
 * and compare the answers with exact codes or errno results. Failure and code are checked
 * separately, since a "no" is a success that carries a code. One test may mount a tmpfs inside the
 * root, so teardown has to unmount it before the root goes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qx/qx_file.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

// Builds the complete expected result for an errno, so a test can compare more than the bare code.
qx_result errno_result(int e)
{
    return qx_make_result(true, QX_SPACE_ERRNO, qx_result_source, static_cast<std::uint32_t>(e));
}

// A private TALVEK_ROOT for the test, removed afterwards.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        temp_.emplace();
        root_ = temp_->path();
    }
    void TearDown() override
    {
        // Unmount first: a folder that is still a mount point cannot be removed with the rest of
        // the root.
        if (!mounted_.empty())
            umount(mounted_.c_str());
        temp_.reset();
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // Optional, so that TearDown can end its life at a chosen point, after the unmount.
    std::optional<talvek::testing::TempRoot> temp_;
    std::string root_;
    // Stays empty unless a mount succeeded, which tells TearDown whether there is anything to
    // unmount.
    std::string mounted_;
};

TEST_F(FileTest, OpenReadWriteAndTheirAnswers)
{
    int fd = -1;
    const std::string file = path("data");
    EXPECT_TRUE(qx_is_code(qx_file_open(file.c_str(), QX_FILE_CREATE, &fd), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_failed(qx_file_open(file.c_str(), QX_FILE_CREATE, &fd)));
    EXPECT_EQ(qx_file_open(file.c_str(), QX_FILE_READ, &fd), errno_result(ENOENT));

    // A fixed umask makes the mode check below independent of the caller's environment: 0666
    // without 027 is 0640.
    const mode_t old_mask = umask(027);
    ASSERT_FALSE(
        qx_failed(qx_file_open(file.c_str(), QX_FILE_CREATE | QX_FILE_TRUNCATE | QX_FILE_WRITE, &fd)));
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_FALSE(qx_failed(qx_file_write(fd, "hello", 5)));
    char byte;
    EXPECT_EQ(qx_file_read(fd, &byte, 1), errno_result(EBADF)); // opened write-only
    EXPECT_FALSE(qx_failed(qx_file_close(fd)));
    // Nothing was opened since the first close, so the number is still unused and the kernel
    // answers EBADF.
    EXPECT_EQ(qx_file_close(fd), errno_result(EBADF));

    ASSERT_FALSE(qx_failed(qx_file_open(file.c_str(), QX_FILE_READ, &fd)));
    // Zero filled, so the four bytes read below are followed by a NUL and compare as a string.
    // They leave only "o" of "hello" for the next read.
    char buffer[8] = {};
    EXPECT_FALSE(qx_failed(qx_file_read(fd, buffer, 4)));
    EXPECT_STREQ(buffer, "hell");
    // Fewer bytes than asked, and then none at all: both are "End of file".
    qx_result r = qx_file_read(fd, buffer, 4);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_END_OF_FILE));
    r = qx_file_read(fd, buffer, 1);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_END_OF_FILE));
    qx_file_close(fd);

    EXPECT_FALSE(qx_failed(qx_file_delete(file.c_str())));
    EXPECT_EQ(qx_file_delete(file.c_str()), errno_result(ENOENT));
}

TEST_F(FileTest, ExistsAnswersYesOnlyForRegularFiles)
{
    std::ofstream(path("regular")) << "x";
    fs::create_directory(path("folder"));
    struct Case {
        std::string path;
        std::uint32_t code;
    };
    // The two paths with "below" reach different errno values, ENOTDIR under a regular file and
    // ENOENT under a missing folder, and both must answer no.
    const Case cases[] = {
        {path("regular"), QX_CODE_YES},      {path("folder"), QX_CODE_NO},
        {path("missing"), QX_CODE_NO},       {path("regular/below"), QX_CODE_NO},
        {path("missing/below"), QX_CODE_NO},
    };
    for (const Case& c : cases) {
        const qx_result r = qx_file_exists(c.path.c_str());
        EXPECT_FALSE(qx_failed(r)) << c.path;
        EXPECT_TRUE(qx_is_code(r, c.code)) << c.path;
    }
}

TEST_F(FileTest, FirmwareKeysAreFilesInTheKeyFolder)
{
    fs::create_directories(path("etc/talvek/nvram"));
    std::ofstream(path("etc/talvek/nvram/boot-args")) << "";
    // This file exists where "../outside" would lead, so that key must be refused for its form and
    // not for a missing file.
    std::ofstream(path("etc/talvek/outside")) << "";

    EXPECT_TRUE(qx_is_code(qx_is_nvram_entry_present("boot-args"), QX_CODE_YES));
    EXPECT_TRUE(qx_is_code(qx_is_nvram_entry_present("missing"), QX_CODE_NO));
    for (const char* bad : {"", ".", "..", "../outside", "a/b"}) {
        const qx_result r = qx_is_nvram_entry_present(bad);
        EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_INVALID_ARGUMENT)) << bad;
    }
}

TEST_F(FileTest, BootVolumeAndPathsBelowAFolder)
{
    // A freshly made volume holds no system; a real tmpfs where mounting is allowed.
    const std::string volume = path("volume");
    fs::create_directory(volume);
    // Mounting needs privileges. Without them the test goes on with the plain folder, which is
    // just as empty.
    if (mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") == 0)
        mounted_ = volume;
    EXPECT_EQ(qx_macos_is_boot_volume(volume.c_str()), 0);

    fs::create_directories(volume + "/etc");
    std::ofstream(volume + "/etc/os-release") << "ID=test\n";
    EXPECT_NE(qx_macos_is_boot_volume(volume.c_str()), 0);
    // The host may be a container without these files, so "/" is checked only when one of them is
    // there.
    if (fs::exists("/etc/os-release") || fs::exists("/usr/lib/os-release")) {
        EXPECT_NE(qx_macos_is_boot_volume("/"), 0);
    }

    EXPECT_EQ(qx_macos_check_path_exists(volume.c_str(), "etc"), 1);
    // Unlike a firmware key, the name may contain slashes.
    EXPECT_EQ(qx_macos_check_path_exists(volume.c_str(), "etc/os-release"), 1);
    EXPECT_EQ(qx_macos_check_path_exists(volume.c_str(), "nothing"), 0);
}

} // namespace
