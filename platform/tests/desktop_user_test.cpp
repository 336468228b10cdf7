// The desktop user behind a root program: who it is, their Documents folder
// and the environment their programs get.
#include "platform/desktop_user.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

struct EnvCase {
    const char* name;
    const char* pkexec;
    const char* sudo;
    uid_t expected;
};

TEST(DesktopUser, PkexecThenSudoThenOwnUid)
{
    const EnvCase cases[] = {
        {"pkexec wins", "65534", "0", 65534},
        {"sudo", nullptr, "65534", 65534},
        {"own uid", nullptr, nullptr, getuid()},
        {"unparsable pkexec falls to sudo", "abc", "65534", 65534},
        {"negative ignored", "-1", nullptr, getuid()},
    };
    for (const EnvCase& c : cases) {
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
    EXPECT_EQ(talvek::documents_folder(user), user.home + "/Documents");
    std::filesystem::create_directories(user.home + "/.config");
    struct Case {
        const char* line;
        std::string expected;
    };
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", user.home + "/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", user.home + "/Documents"},
    };
    for (const Case& c : cases) {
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
    EXPECT_EQ(talvek::start_as_desktop_user(user, {"xdg-open", "/tmp"}), EINVAL);
    EXPECT_EQ(talvek::start_as_desktop_user(user, {"/nonexistent/program"}), ENOENT);
}

} // namespace
