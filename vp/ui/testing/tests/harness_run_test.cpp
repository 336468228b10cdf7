// The GUI test programs seen from outside: without its tools the run fails
// naming the package, listing needs no display, and a failing test leaves a
// screenshot of the screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "child_program.h"
#include "temp_root.h"

namespace {

using talvek::testing::ProgramRun;
using talvek::testing::run_program;

class HarnessRun : public ::testing::Test {
  protected:
    // The GUI test program with PATH holding only `tools` (links to the real ones).
    ProgramRun run_with_tools(const std::vector<std::string>& tools, const std::vector<std::string>& args,
                              const std::string& program = GUI_TEST_PROGRAM)
    {
        const std::string bin = root_.join("bin");
        std::filesystem::create_directories(bin);
        for (const std::string& tool : tools)
            std::filesystem::create_symlink("/usr/bin/" + tool, bin + "/" + tool);
        const std::string saved_path = getenv("PATH");
        setenv("PATH", bin.c_str(), 1);
        setenv("LSAN_OPTIONS", "suppressions=" VPUI_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun run = run_program(argv, root_.path(), std::chrono::seconds(120));
        setenv("PATH", saved_path.c_str(), 1);
        return run;
    }
    talvek::testing::TempRoot root_;
};

TEST_F(HarnessRun, AMissingToolFailsTheRunNamingItsPackage)
{
    struct Case {
        std::vector<std::string> present;
        std::string message;
        std::string program = GUI_TEST_PROGRAM;
    };
    const Case cases[] = {
        {{"xdotool", "import"}, "Xvfb is missing: install the package xvfb"},
        {{"Xvfb", "import"}, "xdotool is missing: install the package xdotool"},
        {{"Xvfb", "xdotool"}, "import is missing: install the package imagemagick"},
        // A program built to run a window manager needs it too.
        {{"Xvfb", "xdotool", "import"},
         "openbox is missing: install the package openbox",
         WM_GUI_TEST_PROGRAM},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_.join("bin"));
        const ProgramRun run = run_with_tools(c.present, {}, c.program);
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("[ RUN"), std::string::npos) << "no test may run: " << c.message;
    }
}

TEST_F(HarnessRun, ListingNeedsNoDisplay)
{
    const ProgramRun run = run_with_tools({}, {"--gtest_list_tests"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("PumpRunsQueuedWorkAndRealClicksReachButtons"), std::string::npos) << run.out;
}

// The cases of a suite share the process: the failing one, its window left
// open, is followed by a passing one, which starts with no window.
TEST_F(HarnessRun, AFailingTestLeavesAScreenshotOfTheScreen)
{
    const std::string artifacts = root_.join("artifacts");
    setenv("VPUI_TEST_ARTIFACTS", artifacts.c_str(), 1);
    const ProgramRun run =
        run_with_tools({"Xvfb", "xdotool", "import"},
                       {"--gtest_also_run_disabled_tests", "--gtest_repeat=2",
                        "--gtest_filter=Harness.DISABLED_FailsForTheScreenshot:Harness.PumpRuns*"});
    unsetenv("VPUI_TEST_ARTIFACTS");
    EXPECT_NE(run.status, 0);
    const std::string passed = "[       OK ] Harness.PumpRunsQueuedWorkAndRealClicksReachButtons";
    const std::size_t first = run.out.find(passed);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(passed, first + 1), std::string::npos) << "after the failing case:\n" << run.out;
    EXPECT_NE(run.out.find("[  FAILED  ] Harness.DISABLED_FailsForTheScreenshot"), std::string::npos)
        << run.out;
    const std::string shot = artifacts + "/Harness.DISABLED_FailsForTheScreenshot.png";
    EXPECT_NE(run.err.find("Screenshot: " + shot), std::string::npos) << run.err;
    // A PNG of the whole 1280x1024 screen: signature, then IHDR's width and height.
    std::ifstream in(shot, std::ios::binary);
    unsigned char head[24] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), sizeof head)) << shot;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG");
    auto be32 = [&](int at) {
        return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3];
    };
    EXPECT_EQ(be32(16), 1280);
    EXPECT_EQ(be32(20), 1024);
}

} // namespace
