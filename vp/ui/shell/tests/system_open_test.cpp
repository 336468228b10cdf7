// SystemOpenFile runs /usr/bin/xdg-open as the desktop user: a recording
// stand-in is bound over it in a mount namespace of a child process, so the
// machine's own xdg-open is never touched.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_program.h"
#include "private_mounts.h"
#include "vpui/shell/item_helpers.h"

namespace {

class SystemOpen : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vpui-open-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        chmod(folder_.c_str(), 0777); // the stand-in writes here as the desktop user
        stand_in_ = folder_ + "/xdg-open";
        std::ofstream(stand_in_)
            << "#!/bin/sh\n"
            << "{ id -u; id -g; id -G; echo \"$HOME\"; echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; "
               "echo \"$#:$1\"; } > '"
            << folder_ << "/record.tmp'\nmv '" << folder_ << "/record.tmp' '" << folder_ << "/record'\n";
        chmod(stand_in_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // SystemOpenFile in a child whose mount namespace has the stand-in over
    // /usr/bin/xdg-open; its answer as the exit status (1 true, 0 false).
    int open_in_child(const std::string& path)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!talvek::testing::enter_private_mount_namespace() ||
                mount(stand_in_.c_str(), "/usr/bin/xdg-open", nullptr, MS_BIND, nullptr) != 0)
                _exit(100);
            _exit(VP_UI::SystemOpenFile(wxString::FromUTF8(path)) ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string record()
    {
        const std::string path = folder_ + "/record";
        for (int k = 0; k < 500 && !std::filesystem::exists(path); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return talvek::testing::read_whole_file(path);
    }

    std::string folder_, stand_in_;
};

TEST_F(SystemOpen, RunsXdgOpenAsTheDesktopUserWithTheirDisplay)
{
    setenv("PKEXEC_UID", "65534", 1);
    setenv("DISPLAY", ":42", 1);
    setenv("XAUTHORITY", "/run/user/1000/xauth_test", 1);
    const std::string file = folder_ + "/report with spaces; $(rm -rf x).txt";
    std::ofstream(file) << "report";
    const int opened = open_in_child(file);
    unsetenv("PKEXEC_UID");
    unsetenv("DISPLAY");
    unsetenv("XAUTHORITY");
    ASSERT_EQ(opened, 1);
    // uid, gid and groups of nobody; its home; the display; one argument, unchanged.
    EXPECT_EQ(record(),
              "65534\n65534\n65534\n/nonexistent\n:42\n/run/user/1000/xauth_test\n1:" + file + "\n");
}

TEST_F(SystemOpen, UnknownDesktopUserOpensNothing)
{
    setenv("PKEXEC_UID", "4000000000", 1);
    const int opened = open_in_child(folder_ + "/x.txt");
    unsetenv("PKEXEC_UID");
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/record"));
}

} // namespace
