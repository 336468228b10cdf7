// The real service outlives no test: a test process killed while its
// service runs (ctest at its time limit kills the process and its tree) has
// the service stopped by its watcher.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "child_program.h"
#include "temp_root.h"
#include "vpui_testing/private_namespace.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

constexpr char kRootVar[] = "VPUI_WATCHED_SERVICE_ROOT";
const char* const kDaemons[] = {"kova", "kovabd", "shareattachd", "talvekd"};

// Not there, or a zombie nobody reaped yet: either way it runs no more.
bool Ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The child: starts the service in the parent's root, notes the daemons'
// pids there and dies (-9) with it running. Disabled: only the watcher's
// test runs it.
TEST(WatchedServiceChild, DISABLED_StartsTheServiceAndIsKilled)
{
    const char* root = std::getenv(kRootVar);
    if (root == nullptr)
        GTEST_SKIP() << "run by RealServiceWatcher";
    std::string scratch;
    ASSERT_TRUE(EnterPrivateNamespace(scratch));
    setenv("TALVEK_ROOT", root, 1);
    RealService service(root);
    ASSERT_TRUE(service.Start()) << service.Output();
    std::ofstream pids(std::string(root) + "/pids");
    for (const char* daemon : kDaemons)
        pids << std::ifstream(std::string(root) + "/run/talvek/" + daemon + ".pid").rdbuf();
    pids.close();
    ::kill(::getpid(), SIGKILL);
}

// The child: starts the service in the parent's root and kills each
// daemon's watcher outright (-9); every daemon must end with its watcher,
// before any stop runs. Disabled: only the watcher's test runs it.
TEST(WatchedServiceChild, DISABLED_KillsTheDaemonsWatchers)
{
    const char* root = std::getenv(kRootVar);
    if (root == nullptr)
        GTEST_SKIP() << "run by RealServiceWatcher";
    std::string scratch;
    ASSERT_TRUE(EnterPrivateNamespace(scratch));
    setenv("TALVEK_ROOT", root, 1);
    RealService service(root);
    ASSERT_TRUE(service.Start()) << service.Output();
    const std::string run = std::string(root) + "/run/talvek/";
    std::vector<pid_t> daemons;
    for (const char* daemon : kDaemons) {
        pid_t pid = 0;
        pid_t watcher = 0;
        std::ifstream(run + daemon + ".pid") >> pid;
        std::ifstream(run + daemon + ".watcher") >> watcher;
        ASSERT_GT(pid, 0) << daemon;
        ASSERT_GT(watcher, 0) << daemon;
        daemons.push_back(pid);
        EXPECT_EQ(::kill(watcher, SIGKILL), 0) << daemon;
    }
    talvek::testing::eventually(
        [&] { return std::all_of(daemons.begin(), daemons.end(), [](pid_t pid) { return Ended(pid); }); },
        std::chrono::seconds(30));
    for (std::size_t i = 0; i < daemons.size(); ++i)
        EXPECT_TRUE(Ended(daemons[i])) << kDaemons[i] << " outlived its watcher";
    service.Stop(); // the daemons that outlived it, stopped by their pids
}

TEST(RealServiceWatcher, AProcessKilledWhileItsServiceRunsLeavesNoDaemonBehind)
{
    talvek::testing::TempRoot root{"var/lib/talvek", "var/log"};
    setenv(kRootVar, root.path().c_str(), 1);
    talvek::testing::ChildProcess child(
        "/proc/self/exe", root.join("child.log"),
        {"--gtest_filter=WatchedServiceChild.DISABLED_StartsTheServiceAndIsKilled",
         "--gtest_also_run_disabled_tests"});
    unsetenv(kRootVar);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.wait(std::chrono::seconds(120)), -1)
        << talvek::testing::read_whole_file(root.join("child.log"));
    std::vector<pid_t> pids;
    std::ifstream in(root.join("pids"));
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    ASSERT_EQ(pids.size(), std::size(kDaemons)) << talvek::testing::read_whole_file(root.join("child.log"));
    for (const pid_t pid : pids)
        EXPECT_TRUE(talvek::testing::eventually([&] { return Ended(pid); }, std::chrono::seconds(60))) << pid;
}

TEST(RealServiceWatcher, ADaemonEndsWithItsWatcher)
{
    talvek::testing::TempRoot root{"var/lib/talvek", "var/log"};
    setenv(kRootVar, root.path().c_str(), 1);
    talvek::testing::ChildProcess child(
        "/proc/self/exe", root.join("child.log"),
        {"--gtest_filter=WatchedServiceChild.DISABLED_KillsTheDaemonsWatchers",
         "--gtest_also_run_disabled_tests"});
    unsetenv(kRootVar);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0)
        << talvek::testing::read_whole_file(root.join("child.log"));
}

} // namespace
} // namespace VP_UI::testing
