// Running a program with a time limit: statuses, output, environment, and a
// program (with its children) that outlives its limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tools/run_program.h"
#include "tools_test_util.h"

namespace {

using namespace std::chrono_literals;
using talvek::tools::run_program;
using talvek::tools::RunOutcome;

TEST(RunProgram, ReportsExitStatusSignalOutputAndStartFailures)
{
    char env_value[] = "RUN_PROGRAM_TEST=seen";
    char* env[] = {env_value, nullptr};

    RunOutcome ok =
        run_program({"/bin/sh", "-c", "echo out; echo err >&2; echo $RUN_PROGRAM_TEST; exit 0"}, env, 10s);
    EXPECT_TRUE(ok.exited_with(0));
    EXPECT_EQ(ok.output, "out\nerr\nseen\n");

    EXPECT_TRUE(run_program({"/bin/sh", "-c", "exit 32"}, nullptr, 10s).exited_with(32));

    // Standard input is empty, not the caller's.
    EXPECT_TRUE(run_program({"/bin/sh", "-c", "read x && exit 1; exit 0"}, nullptr, 10s).exited_with(0));

    RunOutcome killed = run_program({"/bin/sh", "-c", "kill -TERM $$"}, nullptr, 10s);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.exited_with(0));

    RunOutcome missing = run_program({"/nonexistent/mount"}, nullptr, 10s);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.exited_with(127));

    // Output beyond the cap is read and dropped, so the program never blocks on it.
    RunOutcome capped = run_program({"/bin/sh", "-c", "head -c 200000 /dev/zero; exit 3"}, nullptr, 10s, 100);
    EXPECT_TRUE(capped.exited_with(3));
    EXPECT_EQ(capped.output.size(), 100u);
}

TEST(RunProgram, TheWholeGroupIsKilledAtTheLimit)
{
    tools_test::TempFile pid_file;
    auto start = std::chrono::steady_clock::now();
    RunOutcome late =
        run_program({"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.path() + "; wait"}, nullptr, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(late.timed_out);
    EXPECT_FALSE(late.exited_with(0));
    EXPECT_LT(took, 5s);
    pid_t child = std::stoi(tools_test::slurp(pid_file.path()));
    // The background sleep went with its group (it may linger as a zombie
    // of init for a moment).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::string stat = tools_test::slurp("/proc/" + std::to_string(child) + "/stat");
        gone = stat.empty() || tools_test::contains(stat, ") Z ");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(RunProgram, RefusesWhenChildExitsCannotBeSeen)
{
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    RunOutcome outcome = run_program({"/bin/true"}, nullptr, 10s);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(outcome.error, ECHILD);
}

} // namespace
