// A private root and port offset for runs of the built talvekcli, and the
// run itself: standard output, standard error and exit status.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "loopback.h"
#include "temp_root.h"

namespace talvek::cli::test {

using talvek::testing::ProgramRun;

// Starts a stand-in server of these tests (`argv`) and waits until it has
// made `ready`, which it does once it serves; `pid` gets its process.
inline void start_stand_in(std::vector<std::string> argv, const std::string& ready, pid_t* pid)
{
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ASSERT_EQ(posix_spawn(pid, pointers[0], nullptr, nullptr, pointers.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline &&
           waitpid(*pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << argv[0] << " did not start";
}

// Stops a stand-in server (SIGTERM) that still runs, and waits for it.
inline void stop_stand_in(pid_t* pid)
{
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Never the machine's own service or window application.
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(0));
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
    }
    void TearDown() override { unsetenv("TALVEK_PORT_OFFSET"); }

    // talvekcli with `args`; `as_nobody` runs it as user and group 65534.
    ProgramRun run(const std::vector<std::string>& args, bool as_nobody = false) const
    {
        std::vector<std::string> argv;
        if (as_nobody)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(TALVEKCLI_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        return talvek::testing::run_program(argv, root_.path());
    }
    std::string log_path() const { return root_.join("var/log/vpcli.log"); }

    // The real kova, kovabd and talvekd (and shareattachd) in this root and
    // port offset, started and stopped by the run script.
    void start_service() const
    {
        ASSERT_EQ(std::system((run_script_ + prebuilt_ + " --no-demo" + quiet_).c_str()), 0)
            << talvek::testing::read_whole_file(root_.join("run.out"));
    }
    void stop_service() const
    {
        EXPECT_EQ(std::system((run_script_ + "stop " + prebuilt_ + quiet_).c_str()), 0)
            << talvek::testing::read_whole_file(root_.join("run.out"));
    }

    talvek::testing::TempRoot root_;
    std::string offset_;

  private:
    const std::string run_script_ = std::string("bash '") + TALVEK_SOURCE_DIR + "/scripts/run' ";
    const std::string quiet_ = " >'" + root_.join("run.out") + "' 2>&1";
    const std::string prebuilt_ = std::string("--prebuilt '") + TALVEK_BUILD_DIR + "'";
};

} // namespace talvek::cli::test
