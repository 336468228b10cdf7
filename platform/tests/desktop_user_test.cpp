// The desktop user behind a root program: who it is, their Documents folder
// and the environment their programs get.
#include "platform/desktop_user.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// A null `pkexec` or `sudo` means that the variable is unset in that case.
struct EnvCase {
    const char* name;
    const char* pkexec;
    const char* sudo;
    uid_t expected;
};

TEST(DesktopUser, PkexecThenSudoThenOwnUid)
{
    // These cases need an account with uid and gid 65534 and home /nonexistent on the machine
    // running the test.
    const EnvCase cases[] = {
        {"pkexec wins", "65534", "0", 65534},
        {"sudo", nullptr, "65534", 65534},
        {"own uid", nullptr, nullptr, getuid()},
        {"unparsable pkexec falls to sudo", "abc", "65534", 65534},
        {"negative ignored", "-1", nullptr, getuid()},
    };
    for (const EnvCase& c : cases) {
        // Both variables are set or cleared in each round, so neither an earlier case nor the
        // surrounding environment leaks in.
        c.pkexec ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        c.sudo ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        talvek::DesktopUser user;
        ASSERT_TRUE(talvek::find_desktop_user(user)) << c.name;
        EXPECT_EQ(user.uid, c.expected) << c.name;
        if (c.expected == 65534) {
            EXPECT_EQ(user.gid, 65534u);
            EXPECT_EQ(user.home, "/nonexistent");
        }
        EXPECT_FALSE(user.groups.empty()) << c.name;
    }
    // This number parses and fits a uid but should have no account. The search must then fail
    // rather than fall back to the test's own uid.
    setenv("PKEXEC_UID", "4000000000", 1);
    talvek::DesktopUser nobody;
    EXPECT_FALSE(talvek::find_desktop_user(nobody));
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
}

TEST(DesktopUser, DocumentsFolderFromUserDirs)
{
    char pattern[] = "/tmp/desktop-user-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    talvek::DesktopUser user;
    user.home = pattern;
    // No user-dirs.dirs exists yet, so this checks the default.
    EXPECT_EQ(talvek::documents_folder(user), user.home + "/Documents");
    std::filesystem::create_directories(user.home + "/.config");
    struct Case {
        const char* line;
        std::string expected;
    };
    // The last case names a different folder, so the default must still come out.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", user.home + "/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", user.home + "/Documents"},
    };
    for (const Case& c : cases) {
        // Opening truncates the former case's file, and the temporary stream closes at the end of
        // the statement, so the content is on disk before it is read.
        std::ofstream(user.home + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                             << c.line << "\n";
        EXPECT_EQ(talvek::documents_folder(user), c.expected) << c.line;
    }
    std::filesystem::remove_all(user.home);
}

TEST(DesktopUser, StartingNeedsAnAbsoluteProgram)
{
    talvek::DesktopUser user;
    ASSERT_TRUE(talvek::find_desktop_user(user));
    // A bare name is refused even if PATH would find it; a missing absolute program is reported by
    // the start itself.
    EXPECT_EQ(talvek::start_as_desktop_user(user, {"xdg-open", "/tmp"}), EINVAL);
    EXPECT_EQ(talvek::start_as_desktop_user(user, {"/nonexistent/program"}), ENOENT);
}

// The exit code of a watched program, read from the pipe it gives.
int ExitCodeFrom(int ended)
{
    // -2 is none of the expected codes, so a failed read cannot pass for a result.
    int code = -2;
    EXPECT_EQ(::read(ended, &code, sizeof code), static_cast<ssize_t>(sizeof code));
    ::close(ended);
    return code;
}

TEST(DesktopUser, AWatchedProgramGivesItsExitCodeWhenItEnds)
{
    talvek::DesktopUser user;
    ASSERT_TRUE(talvek::find_desktop_user(user));
    struct Case {
        const char* script;
        int code;
    };
    // The last script kills its own shell, which leaves no exit code; -1 stands for that.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 4", 4}, Case{"kill -9 $$", -1}}) {
        int ended = -1;
        ASSERT_EQ(talvek::start_watched_as_desktop_user(user, {"/bin/sh", "-c", c.script}, ended), 0);
        EXPECT_EQ(ExitCodeFrom(ended), c.code) << c.script;
    }
    int ended = -1;
    EXPECT_EQ(talvek::start_watched_as_desktop_user(user, {"/nonexistent/program"}, ended), ENOENT);
    // A failed start hands out no pipe, so there is nothing to close.
    EXPECT_EQ(ended, -1);

    // Starting returns while the program runs; its code comes when it ends.
    char folder[] = "/tmp/desktop-user-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The shell blocks opening this FIFO until a writer comes, which keeps the program running for
    // as long as the test needs.
    const std::string fifo = std::string(folder) + "/go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(talvek::start_watched_as_desktop_user(
                  user, {"/bin/sh", "-c", "read line < '" + fifo + "'; exit 3"}, ended),
              0);
    pollfd waiting{ended, POLLIN, 0};
    // A zero time-out only looks: nothing may be readable, not even an end of file, while the
    // program runs.
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    // Opening for writing waits for the shell to open its end, so it does not matter how far the
    // shell has got.
    std::ofstream(fifo) << "go\n";
    EXPECT_EQ(ExitCodeFrom(ended), 3);
    std::filesystem::remove_all(folder);
}

} // namespace
