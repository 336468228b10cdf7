// The main of the GUI test programs: starts a private Xvfb (and openbox on it
// for the programs built with VPUI_WINDOW_MANAGER), the toolkit on it, and
// GoogleTest with a listener that takes a screenshot when a test fails.
// Listing the tests needs no display. A missing tool or display fails the
// run, naming the package to install: a GUI test never skips.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness_internal.h"
#include "test_display.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_place.h"
#include "vpui_testing/gui_run.h"

namespace {

using VP_UI::testing::harness::find_in_path;
using VP_UI::testing::harness::run_state;

#ifndef VPUI_WINDOW_MANAGER
#define VPUI_WINDOW_MANAGER 0
#endif
constexpr bool kWindowManager = VPUI_WINDOW_MANAGER != 0;

struct Tool {
    const char* program;
    const char* package;
};
constexpr Tool kTools[] = {{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"}};
constexpr Tool kWindowManagerTool = {"openbox", "openbox"};

int fail_run(const std::string& why)
{
    std::fprintf(stderr, "GUI tests cannot run: %s\n", why.c_str());
    return 1;
}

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
    // A test's child that shows no window (its parent sets this) starts the
    // toolkit's base only: no display, no images.
    if (const char* headless = getenv("VPUI_TEST_HEADLESS"); headless != nullptr && *headless != '\0') {
        unsetenv("VPUI_TEST_HEADLESS");
        wxApp::SetInstance(new wxAppConsole);
        int wx_argc = 1;
        char* wx_argv[] = {argv[0], nullptr};
        if (!wxEntryStart(wx_argc, wx_argv))
            return fail_run("the toolkit's base could not start");
        const int status = RUN_ALL_TESTS();
        wxEntryCleanup();
        return status;
    }

    auto missing = [](const Tool& tool) {
        return fail_run(std::string(tool.program) + " is missing: install the package " + tool.package);
    };
    std::string xvfb;
    for (const Tool& tool : kTools) {
        const std::string found = find_in_path(tool.program);
        if (found.empty())
            return missing(tool);
        if (std::string(tool.program) == "Xvfb")
            xvfb = found;
    }
    const std::string openbox = kWindowManager ? find_in_path(kWindowManagerTool.program) : std::string();
    if (kWindowManager && openbox.empty())
        return missing(kWindowManagerTool);
    const char* artifacts = getenv("VPUI_TEST_ARTIFACTS");
    run_state().artifacts = artifacts != nullptr && *artifacts != '\0' ? artifacts : VPUI_TEST_ARTIFACTS_DIR;

    VP_UI::testing::harness::Xvfb server;
    // Declared after the server: it ends first.
    VP_UI::testing::harness::WindowManager manager;
    std::string why;
    // A test's child started as the program is started again: on its
    // parent's display, under its parent's window manager.
    if (const char* parent = getenv(VP_UI::testing::harness::kParentDisplayVariable);
        parent != nullptr && *parent != '\0') {
        run_state().display = parent;
        unsetenv(VP_UI::testing::harness::kParentDisplayVariable);
        run_state().window_manager = kWindowManager;
        setenv("DISPLAY", run_state().display.c_str(), 1);
    } else {
        if (!server.start(xvfb, run_state().display, why))
            return fail_run(why);
        setenv("DISPLAY", run_state().display.c_str(), 1);
        if (kWindowManager) {
            if (!manager.start(openbox, run_state().display, why))
                return fail_run(why);
            run_state().window_manager = true;
        }
    }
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
    VP_UI::PlaceDialogsAsTheyAreShown();

    ::testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
    const int status = RUN_ALL_TESTS();

    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
