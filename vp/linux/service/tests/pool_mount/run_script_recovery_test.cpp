// Crashes as an operator meets them: kova, kovabd, shareattachd and talvekd
// started by scripts/run (its watchers play the units' Restart=on-failure),
// a pool of two tmpfs members made and mounted with talvekcli. kova,
// kovabd, the share daemon and the service, killed with -9, come back and
// the pool serves again without any command; a stop right after a crash of
// kova still ends with nothing mounted and nothing running.
#include <sys/statfs.h>

#include <atomic>

#include "child_program.h"
#include "platform/unix_request.h"
#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

class RunScriptRecovery : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_TRUE(g_namespace_ready) << "the private mount namespace could not be made";
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(3));
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
        for (const char* member : {"m1", "m2"}) {
            const std::string path = root_.join(member);
            std::filesystem::create_directories(path);
            ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m"), 0);
            members_.push_back(path);
        }
        started_ = true;
        ASSERT_EQ(run_script("--no-demo"), 0) << read_text(root_.join("run.out"));
    }
    void TearDown() override
    {
        if (started_)
            (void)run_script("stop");
        // What a failed step left running of this root: its daemons and
        // watchers, this test's alone (their TALVEK_ROOT is its root).
        for (const pid_t pid : processes_of_root())
            kill(pid, SIGKILL);
        std::vector<talvek::MountEntry> mounts;
        talvek::read_mountinfo(&mounts);
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            if (it->mount_point.rfind(root_.join(""), 0) == 0)
                umount2(it->mount_point.c_str(), MNT_DETACH);
        unsetenv("TALVEK_PORT_OFFSET");
    }

    // The script's exit status; its output is appended to run.out.
    int run_script(const std::string& arguments) const
    {
        const std::string command = std::string("bash '") + TALVEK_SOURCE_DIR + "/scripts/run' " + arguments +
                                    " --prebuilt '" + TALVEK_BUILD_DIR + "' >>'" + root_.join("run.out") +
                                    "' 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ProgramRun cli(std::vector<std::string> args) const
    {
        args.insert(args.begin(), TALVEKCLI_PROGRAM);
        return run_program(args, root_.path(), std::chrono::seconds(120));
    }
    // The pid the script's watcher wrote for `name`, 0 when there is none.
    pid_t pid_of(const char* name) const
    {
        return static_cast<pid_t>(
            std::atol(read_text(root_.join(std::string("run/talvek/") + name + ".pid")).c_str()));
    }
    // Killed with -9 and, with no command, started again by its watcher.
    void crash(const char* name) const
    {
        const pid_t old = pid_of(name);
        ASSERT_GT(old, 0) << name;
        ASSERT_EQ(kill(old, SIGKILL), 0) << name;
        ASSERT_TRUE(eventually(
            [&] {
                const pid_t now = pid_of(name);
                return now > 0 && now != old && kill(now, 0) == 0;
            },
            60s))
            << name << "\n"
            << read_text(root_.join(std::string("var/log/") + name + ".out"));
    }
    // A live kova mount answers at `point`; a dead one gives ENOTCONN.
    static bool serves(const std::string& point)
    {
        struct statfs fs {};
        talvek::MountEntry m;
        return statfs(point.c_str(), &fs) == 0 && talvek::mount_of_path(point.c_str(), &m) &&
               m.mount_point == point && m.fs_type == "fuse.kova";
    }
    static bool accepts(const std::string& node)
    {
        talvek::UnixConnection connection;
        return connection.connect(node, talvek::UnixClock::now() + 5s) == 0;
    }
    bool kova_mount_left() const
    {
        std::vector<talvek::MountEntry> mounts;
        talvek::read_mountinfo(&mounts);
        for (const talvek::MountEntry& m : mounts)
            if (m.fs_type == "fuse.kova" && m.mount_point.rfind(root_.join(""), 0) == 0)
                return true;
        return false;
    }
    // The pool "Crash" of every member, made and mounted through talvekcli.
    void mount_crash_pool()
    {
        ASSERT_EQ(cli({"/create", "Crash"}).status, 0);
        for (const std::string& member : members_)
            ASSERT_EQ(cli({"/volumeadd", "Crash", member}).status, 0);
        const ProgramRun mounted = cli({"/mount", "Crash"});
        ASSERT_EQ(mounted.status, 0) << mounted.err << logs();
        ASSERT_TRUE(serves(root_.join("Volumes/Crash")));
    }
    // Processes other than this test that run with this test's root: the
    // daemons and their watchers.
    std::vector<pid_t> processes_of_root() const
    {
        const std::string mark = "TALVEK_ROOT=" + root_.path();
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
            if (pid == getpid())
                continue;
            const std::string variables = read_text(entry.path().string() + "/environ");
            std::size_t at = 0;
            while (at < variables.size()) {
                const std::size_t end = std::min(variables.find('\0', at), variables.size());
                if (variables.compare(at, end - at, mark) == 0) {
                    found.push_back(pid);
                    break;
                }
                at = end + 1;
            }
        }
        return found;
    }
    std::string logs() const
    {
        return read_text(root_.join("run.out")) + read_text(root_.join("var/log/talvek.log"));
    }

    talvek::testing::TempRoot root_{"run/talvek", "var/log", "var/lib/talvek", "etc/talvek"};
    std::string offset_;
    std::vector<std::string> members_;
    bool started_ = false;
};

TEST_F(RunScriptRecovery, CrashedProcessesComeBackAndThePoolServesWithoutACommand)
{
    std::ofstream(members_[0] + "/kept.txt") << "kept";
    ASSERT_NO_FATAL_FAILURE(mount_crash_pool());
    const std::string point = root_.join("Volumes/Crash");

    // kova crashes under a writer: the writer gets an error, never a hang,
    // and the pool serves again by itself.
    const std::atomic<bool> never{false};
    std::atomic<int> written{0};
    auto writer =
        std::async(std::launch::async, [&] { return write_files_until(point, 20, never, written); });
    ASSERT_TRUE(eventually([&] { return written.load() > 10; }));
    ASSERT_NO_FATAL_FAILURE(crash("kova"));
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    EXPECT_NE(writer.get(), 0);
    ASSERT_TRUE(eventually([&] { return serves(point); }, 60s)) << logs();
    EXPECT_EQ(read_text(point + "/kept.txt"), "kept");
    EXPECT_NE(logs().find("Pool Crash stopped answering: the pool file system (kova) ended. Its mount at " +
                          point + " was cleared."),
              std::string::npos)
        << logs();

    // kovabd, the share daemon and the service crash: kovabd comes back
    // with the pool's disk, and the service, back too, finds the pool mounted
    // on it and shows where, in its first answer (callers wait while its
    // start reads the mounts back).
    ASSERT_NO_FATAL_FAILURE(crash("kovabd"));
    // The killed process left its node: the new one serves once a connection
    // to the node is taken.
    ASSERT_TRUE(eventually([&] { return accepts(root_.join("run/talvek/talvek_kovabd.lpc")); }, 60s));
    ASSERT_NO_FATAL_FAILURE(crash("shareattachd"));
    ASSERT_NO_FATAL_FAILURE(crash("talvekd"));
    ProgramRun info;
    EXPECT_TRUE(eventually(
        [&] {
            info = cli({"/poolinfo", "Crash"});
            return info.status == 0;
        },
        60s))
        << info.err;
    EXPECT_NE(info.out.find("Current mount location:   " + point + "\n"), std::string::npos) << info.out;
    EXPECT_TRUE(serves(point));

    // kova crashes once more and the operator stops everything at once:
    // the dead mount is cleared, not a failure.
    ASSERT_FALSE(processes_of_root().empty());
    ASSERT_EQ(kill(pid_of("kova"), SIGKILL), 0);
    started_ = false;
    EXPECT_EQ(run_script("stop"), 0) << logs();
    EXPECT_FALSE(kova_mount_left());
    // The watchers are gone with their programs: none starts kova again
    // after the stop.
    EXPECT_EQ(processes_of_root(), std::vector<pid_t>{}) << logs();
    EXPECT_EQ(read_text(members_[0] + "/kept.txt"), "kept");
}

// kova crashes again during the recovery: the mount helper kills the kova
// the watcher started again before it mounts, so the recovery's first try
// fails; it is tried again once the third kova serves, with no command.
TEST_F(RunScriptRecovery, AKovaCrashDuringTheRecoveryIsRecoveredToo)
{
    ASSERT_NO_FATAL_FAILURE(mount_crash_pool());
    const std::string point = root_.join("Volumes/Crash");

    std::ofstream(root_.join("helper-mode")) << "kill-kova";
    ASSERT_NO_FATAL_FAILURE(crash("kova"));
    ASSERT_TRUE(
        eventually([&] { return logs().find("Pool Crash failed to mount.") != std::string::npos; }, 60s))
        << logs();
    EXPECT_FALSE(std::filesystem::exists(root_.join("helper-mode"))); // the helper killed the second kova
    ASSERT_TRUE(eventually([&] { return serves(point); }, 60s)) << logs();
    EXPECT_NE(logs().find("Mounting pool Crash again (try 2)."), std::string::npos) << logs();
    const ProgramRun info = cli({"/poolinfo", "Crash"});
    EXPECT_NE(info.out.find("Current mount location:   " + point + "\n"), std::string::npos) << info.out;
}

// kova crashes five times in a row, each within 10 s of its start: the
// watcher gives up, as systemd's start limit does. The service still answers
// list and info, with the pool shown dismounted, refuses a mount and a
// dismount naming kova, and the user log says the pool file system stopped
// and how to start it. Doing so, the script starts everything again (a pool
// that was not mounted, whose dismount kova's absence refuses, stops
// nothing), and the service mounts the pool again by itself, as after a
// crash.
TEST_F(RunScriptRecovery, AKovaThatIsNotStartedAgainLeavesThePoolsDismountedAndSaysHowToStartIt)
{
    ASSERT_NO_FATAL_FAILURE(mount_crash_pool());
    ASSERT_EQ(cli({"/create", "Idle"}).status, 0);
    const std::string kova_out = root_.join("var/log/kova.out");
    const auto given_up = [&] {
        return read_text(kova_out).find("kova crashed five times in a row; not started again") !=
               std::string::npos;
    };
    for (int kills = 0; !given_up(); ++kills) {
        ASSERT_LT(kills, 12) << read_text(kova_out);
        const pid_t old = pid_of("kova");
        ASSERT_GT(old, 0) << read_text(kova_out);
        ASSERT_EQ(kill(old, SIGKILL), 0);
        ASSERT_TRUE(eventually(
            [&] {
                const pid_t now = pid_of("kova");
                return given_up() || (now > 0 && now != old && kill(now, 0) == 0);
            },
            60s))
            << read_text(kova_out);
    }
    ASSERT_TRUE(eventually(
        [&] {
            return logs().find(
                       "The pool file system (kova) stopped and has not started again: no pool can be "
                       "mounted until it runs. Start it with scripts/run, or with systemctl start kova "
                       "where systemd runs Talvek.") != std::string::npos;
        },
        60s))
        << logs();

    const ProgramRun list = cli({"/list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("Crash" + std::string(38 - 5 + 2, ' ') + "Not mounted"), std::string::npos)
        << list.out;
    const ProgramRun info = cli({"/poolinfo", "Crash"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Status:                   dismounted\n"), std::string::npos) << info.out;
    const ProgramRun mount = cli({"/mount", "Idle"});
    EXPECT_EQ(mount.err, "Cannot mount pool \"Idle\"\n- The pool file system (kova) is not running\n");
    EXPECT_EQ(mount.status, 1);
    const ProgramRun dismount = cli({"/dismount", "Idle"});
    EXPECT_EQ(dismount.err, "Cannot dismount pool \"Idle\"\n- The pool file system (kova) is not running\n");
    EXPECT_EQ(dismount.status, 1);
    EXPECT_NE(logs().find("Pool Idle failed to mount. Error code <0x"), std::string::npos) << logs();
    EXPECT_NE(logs().find(">: The pool file system (kova) is not running.\n"), std::string::npos) << logs();
    EXPECT_NE(logs().find("Pool Idle failed to dismount successfully. Error code 0x"), std::string::npos)
        << logs();

    ASSERT_EQ(run_script("--no-demo"), 0) << logs();
    for (const char* name : {"kova", "kovabd", "shareattachd", "talvekd"})
        EXPECT_TRUE(pid_of(name) > 0 && kill(pid_of(name), 0) == 0) << name << "\n" << logs();
    EXPECT_TRUE(eventually([&] { return serves(root_.join("Volumes/Crash")); }, 60s)) << logs();
    const ProgramRun again = cli({"/list"});
    EXPECT_NE(again.out.find("Crash" + std::string(38 - 5 + 2, ' ') + "Mounted"), std::string::npos)
        << again.out << again.err;
    EXPECT_NE(again.out.find("Idle" + std::string(38 - 4 + 2, ' ') + "Not mounted"), std::string::npos)
        << again.out;
}

} // namespace
} // namespace talvek::testing::pool_mount
