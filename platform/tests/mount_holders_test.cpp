/*
 * Checks which uses of a mount count as a lasting holder, by making a small tmpfs and holding it
 * in several ways. The fixture gives each test a fresh mount with one closed file in it and the
 * mount's table entry, which the tests pass to the check under test. The first test walks a table
 * of ways to hold the mount and expects the answer to turn true and then false again. The second
 * holds it through a descriptor that no process owns and expects false.
 */
#include "platform/mount_holders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "descriptor_in_flight.h"
#include "private_mounts.h"

namespace {

// Mounts made here stay in this test's own namespace.
class MountHolders : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
    }
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / "talvek-holders-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder_.data()), nullptr);
        ASSERT_EQ(mount("held", folder_.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        // The entry is looked up after the mount; earlier, the same path would belong to the file
        // system beneath. The file is also made after it, so that it lies on the tmpfs.
        ASSERT_TRUE(talvek::mount_of_path(folder_.c_str(), &entry_));
        file_ = folder_ + "/file";
        const int fd = open(file_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "bytes", 5), 5);
        // An open descriptor here would itself hold the mount and break the tests' starting point
        // of no holder.
        close(fd);
    }
    void TearDown() override
    {
        // A lazy unmount succeeds even when a failed test left the mount busy, so the folder can
        // still be removed.
        umount2(folder_.c_str(), MNT_DETACH);
        rmdir(folder_.c_str());
    }

    std::string folder_, file_;
    talvek::MountEntry entry_;
};

TEST_F(MountHolders, EveryWayAProcessHoldsAMountIsSeen)
{
    EXPECT_FALSE(talvek::mount_has_lasting_holder(entry_)) << "nothing holds it yet";
    // Each case holds the mount and gives back what lets it go.
    const struct Case {
        const char* name;
        // Takes hold of the mount and returns the function that undoes it, which must run before
        // the next case starts.
        std::function<std::function<void()>(const std::string& folder, const std::string& file)> hold;
    } cases[] = {
        {"an open file",
         [](const std::string&, const std::string& file) -> std::function<void()> {
             const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
             return [fd] { close(fd); };
         }},
        {"the working folder",
         [](const std::string& folder, const std::string&) -> std::function<void()> {
             EXPECT_EQ(chdir(folder.c_str()), 0);
             return [] { EXPECT_EQ(chdir("/"), 0); };
         }},
        {"a mapped file whose descriptor is closed",
         [](const std::string&, const std::string& file) -> std::function<void()> {
             const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
             // The mapping keeps its own reference to the file, so closing the descriptor leaves
             // the mapping as the sole holder.
             void* at = mmap(nullptr, 5, PROT_READ, MAP_SHARED, fd, 0);
             close(fd);
             EXPECT_NE(at, MAP_FAILED);
             return [at] { munmap(at, 5); };
         }},
        {"a mount on a folder inside",
         [](const std::string& folder, const std::string&) -> std::function<void()> {
             const std::string inner = folder + "/inner";
             std::filesystem::create_directory(inner);
             EXPECT_EQ(mount("inner", inner.c_str(), "tmpfs", 0, "size=64k"), 0);
             return [inner] { umount2(inner.c_str(), 0); };
         }},
        {"an open file of another process",
         [](const std::string&, const std::string& file) -> std::function<void()> {
             int ready[2];
             EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
             const pid_t child = fork();
             if (child == 0) {
                 // The descriptor's number goes through the pipe only after the open, so once the
                 // parent has read it the file is held. A failed open sends -1, which the parent's
                 // check catches.
                 const int fd = open(file.c_str(), O_RDONLY);
                 (void)!write(ready[1], &fd, sizeof fd);
                 pause();
                 _exit(0);
             }
             // With the parent's write end closed, a child that dies early ends the read below
             // instead of leaving it blocked.
             close(ready[1]);
             int fd = -1;
             EXPECT_EQ(read(ready[0], &fd, sizeof fd), static_cast<ssize_t>(sizeof fd));
             close(ready[0]);
             EXPECT_GE(fd, 0);
             return [child] {
                 kill(child, SIGKILL);
                 // Waiting for the child makes sure its descriptors are closed before the mount is
                 // checked again.
                 waitpid(child, nullptr, 0);
             };
         }},
    };
    for (const Case& c : cases) {
        const std::function<void()> release = c.hold(folder_, file_);
        EXPECT_TRUE(talvek::mount_has_lasting_holder(entry_)) << c.name;
        release();
        EXPECT_FALSE(talvek::mount_has_lasting_holder(entry_)) << c.name << " let go";
    }
}

// A file the kernel holds for no process keeps the mount busy without
// being seen: such a holder is waited out, not reported.
TEST_F(MountHolders, ADescriptorInFlightIsNotSeen)
{
    talvek::testing::DescriptorInFlight inFlight(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(inFlight.held());
    // A plain unmount must fail with EBUSY first: this proves the mount is really in use, so that
    // the false answer below is not just that of an idle mount.
    EXPECT_EQ(umount2(folder_.c_str(), 0), -1);
    EXPECT_EQ(errno, EBUSY) << "held";
    EXPECT_FALSE(talvek::mount_has_lasting_holder(entry_));
}

} // namespace
