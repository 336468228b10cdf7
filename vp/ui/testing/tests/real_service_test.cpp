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
#include <optional>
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

// The children: the service started in the parent's root, in a private
// namespace. Disabled: only the watcher's tests run them.
class WatchedServiceChild : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char* root = std::getenv(kRootVar);
        if (root == nullptr)
            GTEST_SKIP() << "run by RealServiceWatcher";
        root_ = root;
        std::string scratch;
        ASSERT_TRUE(EnterPrivateNamespace(scratch));
        setenv("TALVEK_ROOT", root, 1);
        service_.emplace(root_);
        ASSERT_TRUE(service_->Start()) << service_->Output();
    }
    // The pid a daemon's run file ("pid" or "watcher") names, 0 when none.
    pid_t RunFile(const char* daemon, const char* kind) const
    {
        pid_t pid = 0;
        std::ifstream(root_ + "/run/talvek/" + daemon + "." + kind) >> pid;
        return pid;
    }

    std::string root_;
    std::optional<RealService> service_;
};

// Notes the daemons' pids and dies (-9) with the service running.
TEST_F(WatchedServiceChild, DISABLED_StartsTheServiceAndIsKilled)
{
    std::ofstream pids(root_ + "/pids");
    for (const char* daemon : kDaemons)
        pids << RunFile(daemon, "pid") << '\n';
    pids.close();
    ::kill(::getpid(), SIGKILL);
}

// Kills each daemon's watcher outright (-9): every daemon must end with its
// watcher, before any stop runs.
TEST_F(WatchedServiceChild, DISABLED_KillsTheDaemonsWatchers)
{
    std::vector<pid_t> daemons;
    for (const char* daemon : kDaemons) {
        const pid_t pid = RunFile(daemon, "pid");
        const pid_t watcher = RunFile(daemon, "watcher");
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
    service_->Stop(); // the daemons that outlived it, stopped by their pids
}

class RealServiceWatcher : public ::testing::Test {
  protected:
    // Runs the child test `name` in this test's root: its exit status, -1
    // when it did not end by itself, -2 when it did not start.
    int RunChild(const std::string& name)
    {
        setenv(kRootVar, root_.path().c_str(), 1);
        talvek::testing::ChildProcess child(
            "/proc/self/exe", root_.join("child.log"),
            {"--gtest_filter=WatchedServiceChild." + name, "--gtest_also_run_disabled_tests"});
        unsetenv(kRootVar);
        return child.started() ? child.wait(std::chrono::seconds(120)) : -2;
    }
    std::string ChildLog() const { return talvek::testing::read_whole_file(root_.join("child.log")); }

    talvek::testing::TempRoot root_{"var/lib/talvek", "var/log"};
};

TEST_F(RealServiceWatcher, AProcessKilledWhileItsServiceRunsLeavesNoDaemonBehind)
{
    ASSERT_EQ(RunChild("DISABLED_StartsTheServiceAndIsKilled"), -1) << ChildLog();
    std::vector<pid_t> pids;
    std::ifstream in(root_.join("pids"));
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    ASSERT_EQ(pids.size(), std::size(kDaemons)) << ChildLog();
    for (const pid_t pid : pids)
        EXPECT_TRUE(talvek::testing::eventually([&] { return Ended(pid); }, std::chrono::seconds(60))) << pid;
}

TEST_F(RealServiceWatcher, ADaemonEndsWithItsWatcher)
{
    EXPECT_EQ(RunChild("DISABLED_KillsTheDaemonsWatchers"), 0) << ChildLog();
}

} // namespace
} // namespace VP_UI::testing
