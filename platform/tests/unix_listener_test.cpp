// Listening Unix nodes: the node appears only once it accepts connects, with
// its mode, and nothing is left under another name.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/unix_listener.h"

namespace {

// True when a connect succeeds, which needs a listening socket but no accept. The path and its
// ending zero must fit into sun_path, as the copy doesn't check.
bool connects(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Gives each test an empty folder of its own, so that leftovers beside the node can be counted.
class UnixListener : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char folder[] = "/tmp/talvek-listener-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string folder_;
};

TEST_F(UnixListener, NodeAcceptsWithItsModeAndReplacesAnOldFile)
{
    const std::string path = folder_ + "/node.sock";
    std::ofstream(path) << "old";
    // Starts at a value other than zero to show that success sets it to 0.
    int error = -1;
    const int fd = talvek::listen_on_unix_node(path, 0600, 4, true, &error);
    ASSERT_GE(fd, 0) << std::strerror(error);
    EXPECT_EQ(error, 0);
    struct stat st {};
    // lstat doesn't follow a symbolic link, so the node at the path must itself be the socket.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Owner 0 is expected, so the test needs to run as root.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(connects(path));
    // Only the node itself is in the folder.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()),
        1);
    close(fd);
}

// The 120-letter name alone exceeds the 108 bytes of sun_path on Linux, however short the folder
// is. The call must give -1 and the reason, not a shortened path.
TEST_F(UnixListener, APathTooLongIsRefused)
{
    int error = 0;
    EXPECT_EQ(talvek::listen_on_unix_node(folder_ + "/" + std::string(120, 'n'), 0600, 4, false, &error), -1);
    EXPECT_EQ(error, ENAMETOOLONG);
}

} // namespace
