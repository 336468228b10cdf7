// The main of the GUI test programs: starts a private Xvfb, the toolkit on
// it, and GoogleTest with a listener that takes a screenshot when a test
// fails. Listing the tests needs no display. A missing tool or display fails
// the run, naming the package to install: a GUI test never skips.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness_internal.h"
#include "vpui/ui_resources.h"
#include "vpui_testing/gui_run.h"

namespace {

using VP_UI::testing::harness::find_in_path;
using VP_UI::testing::harness::run_state;

struct Tool {
    const char* program;
    const char* package;
};
constexpr Tool kTools[] = {{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"}};

int fail_run(const std::string& why)
{
    std::fprintf(stderr, "GUI tests cannot run: %s\n", why.c_str());
    return 1;
}

// Xvfb on the first free display, which it reports through -displayfd once
// it accepts clients. It dies with this process.
class Xvfb {
  public:
    bool start(const std::string& program, std::string& display, std::string& why)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            why = "pipe failed";
            return false;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                    "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            why = "fork failed";
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
            number.pop_back();
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
            why = "Xvfb did not start a display (package xvfb)";
            return false;
        }
        display = ":" + number;
        return true;
    }
    ~Xvfb()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

class GuiTestApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

// A failing test leaves the screen as it was at its first failure.
class ScreenshotOnFailure : public ::testing::EmptyTestEventListener {
    // The name is kept here: the unit test's own lock is held while a
    // failure is reported.
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        taken_ = false;
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        for (char& c : name_)
            if (c == '/')
                c = '_';
    }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed() || taken_)
            return;
        taken_ = true;
        const std::string path = VP_UI::testing::TakeScreenshot(name_.empty() ? "run" : name_);
        std::fprintf(stderr, "%s\n", path.empty() ? "Screenshot failed" : ("Screenshot: " + path).c_str());
    }
    bool taken_ = false;
    std::string name_;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    std::string xvfb;
    for (const Tool& tool : kTools) {
        const std::string found = find_in_path(tool.program);
        if (found.empty())
            return fail_run(std::string(tool.program) + " is missing: install the package " + tool.package);
        if (std::string(tool.program) == "Xvfb")
            xvfb = found;
    }
    const char* artifacts = getenv("VPUI_TEST_ARTIFACTS");
    run_state().artifacts = artifacts != nullptr && *artifacts != '\0' ? artifacts : VPUI_TEST_ARTIFACTS_DIR;

    Xvfb server;
    std::string why;
    if (!server.start(xvfb, run_state().display, why))
        return fail_run(why);
    setenv("DISPLAY", run_state().display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // No session bus here: the toolkit's settings stay in memory.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");

    wxApp::SetInstance(new GuiTestApp);
    int wx_argc = 1;
    char* wx_argv[] = {argv[0], nullptr};
    if (!wxEntryStart(wx_argc, wx_argv))
        return fail_run("the toolkit could not open the display " + run_state().display + " (package xvfb)");
    wxTheApp->CallOnInit();
    // As the application does at start: the windows make their bitmaps from these.
    if (!VP_UI::LoadUIResources(VP_UI::ResourcesFolder()))
        return fail_run("the images beside the test program are missing (its resources folder)");

    ::testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
    const int status = RUN_ALL_TESTS();

    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
