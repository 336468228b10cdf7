// The window tests' main: a private Xvfb display, the application, and the
// GUI loop helpers.
#include "gui_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// GTK, fontconfig and friends keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\n"
           "leak:libpango\nleak:libcairo\nleak:libatk\nleak:libgio-2\nleak:libharfbuzz\n";
}

namespace VP_UI::gui {

namespace {

using Clock = std::chrono::steady_clock;

void RunLoopOnce()
{
    wxTheApp->Yield(true);
    wxTheApp->ProcessPendingEvents();
    wxMilliSleep(2);
}

class OneAnswer : public wxModalDialogHook {
  public:
    std::function<int(wxDialog*)> answer;

  protected:
    int Enter(wxDialog* dialog) override
    {
        if (!answer)
            return wxID_NONE;
        auto take = std::move(answer);
        answer = nullptr;
        return take(dialog);
    }
    void Exit(wxDialog*) override {}
};

OneAnswer& Hook()
{
    static OneAnswer hook;
    return hook;
}

// Starts Xvfb on a display it picks itself; 0 when none could be had.
pid_t StartXvfb()
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The display ends with the tests, and keeps their output to itself.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // The server writes the number and a newline, maybe apart; closing the
    // pipe before the newline would make it give up.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (pid < 0 || number.empty())
        return 0;
    const std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    return pid;
}

class TestApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

} // namespace

bool PumpUntil(const std::function<bool()>& done)
{
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        RunLoopOnce();
    }
    return true;
}

void Settle()
{
    const auto end = Clock::now() + std::chrono::milliseconds(150);
    while (Clock::now() < end)
        RunLoopOnce();
}

void Click(wxButton* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void ClickAt(const wxPoint& screen)
{
    wxUIActionSimulator simulator;
    simulator.MouseMove(screen);
    Settle();
    simulator.MouseClick();
    Settle();
}

void DoubleClickAt(const wxPoint& screen)
{
    wxUIActionSimulator simulator;
    simulator.MouseMove(screen);
    Settle();
    simulator.MouseDblClick();
    Settle();
}

void AnswerNextModal(std::function<int(wxDialog*)> answer)
{
    Hook().answer = std::move(answer);
}

} // namespace VP_UI::gui

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0); // a crash in the toolkit keeps what came before
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS(); // test discovery needs no display
    pid_t xvfb = 0;
    if (std::getenv("VPUI_TEST_DISPLAY") != nullptr) {
        setenv("DISPLAY", std::getenv("VPUI_TEST_DISPLAY"), 1);
    } else {
        xvfb = VP_UI::gui::StartXvfb();
        if (xvfb == 0) {
            std::fprintf(stderr, "no Xvfb display\n");
            return 1;
        }
    }
    // GTK's accessibility bus is not there on Xvfb.
    setenv("NO_AT_BRIDGE", "1", 1);
    wxApp::SetInstance(new VP_UI::gui::TestApp);
    int result = 1;
    if (wxEntryStart(argc, argv) && wxTheApp->CallOnInit()) {
        VP_UI::gui::Hook().Register();
        result = RUN_ALL_TESTS();
        VP_UI::gui::Hook().Unregister();
        VP_UI::gui::Settle(); // windows destroyed by the tests go now
        wxTheApp->OnExit();
    } else {
        int status = 0;
        const pid_t gone = xvfb > 0 ? waitpid(xvfb, &status, WNOHANG) : 0;
        std::fprintf(stderr, "no GUI on %s (display server %s, status %d)\n", std::getenv("DISPLAY"),
                     gone == 0 ? "running" : "ended", status);
        std::fflush(stderr);
        _exit(1);
    }
    wxEntryCleanup();
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return result;
}
