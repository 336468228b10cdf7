// The event loop pump, screenshots and real input of the GUI tests.
#include "vpui_testing/gui_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "harness_internal.h"

// Drives the wx event loop and the real X pointer and keyboard for GUI tests, taking the display
// name and artifacts folder from one shared run state. Waiting is done by pumping events on the
// calling thread until a condition holds or a deadline passes. Screenshots, clicks and key presses
// go through external programs run to completion, so input reaches the window as ordinary display
// events and the caller has to pump afterwards to see its effect.
extern char** environ;

namespace VP_UI::testing {
namespace harness {

RunState& run_state()
{
    static RunState state;
    return state;
}

// With PATH "/usr/bin:/bin" the folders are cut at 0..8 and 9..13, then at becomes 14 and the loop
// ends. Empty entries are skipped, and an empty result means not found.
std::string find_in_path(const std::string& program)
{
    const char* path = getenv("PATH");
    std::string list = path != nullptr ? path : "";
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find(':', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(at, end - at);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        at = end + 1;
    }
    return {};
}

// Blocks until the tool ends and returns its exit code, or -1 when it is not found, cannot be
// spawned or is killed by a signal. argv must hold at least the program name, since at(0) throws
// otherwise.
int run_tool(const std::vector<std::string>& argv)
{
    const std::string program = find_in_path(argv.at(0));
    if (program.empty())
        return -1;
    // These pointers borrow the strings in argv, and the list must end in a null pointer for
    // posix_spawn.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries rather than leaving the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace harness

namespace {

void pump_once()
{
    if (wxTheApp == nullptr)
        return;
    wxTheApp->ProcessPendingEvents();
    wxYield();
    // Idle time: deferred destruction of windows and idle handlers.
    while (wxTheApp->ProcessIdle()) {
    }
}

} // namespace

// Pumps before the first check, so even a zero limit handles pending events once. The condition is
// tested before the deadline, so success on the last pass still counts.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump_once();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PumpFor(std::chrono::milliseconds span)
{
    PumpUntil([] { return false; }, span);
}

std::string DisplayName()
{
    return harness::run_state().display;
}

std::string ArtifactsFolder()
{
    return harness::run_state().artifacts;
}

std::string TakeScreenshot(const std::string& name)
{
    std::error_code ignored;
    std::filesystem::create_directories(ArtifactsFolder(), ignored);
    const std::string path = ArtifactsFolder() + "/" + name + ".png";
    const int status = harness::run_tool({"import", "-display", DisplayName(), "-window", "root", path});
    // A folder that could not be created shows up here as an empty result.
    return status == 0 && std::filesystem::exists(path) ? path : std::string();
}

int RunCaseInNewProcess(const std::string& test, const std::string& log, std::chrono::seconds limit)
{
    // The child takes its environment from this process, so the variable is set before it starts
    // and removed afterwards to keep it from later children.
    setenv(harness::kParentDisplayVariable, DisplayName().c_str(), 1);
    talvek::testing::ChildProcess child("/proc/self/exe", log,
                                        {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
    unsetenv(harness::kParentDisplayVariable);
    return child.started() ? child.wait(limit) : -1;
}

namespace {

bool move_pointer_over(wxWindow* window)
{
    if (window == nullptr)
        return false;
    const wxRect r = window->GetScreenRect();
    const wxPoint centre(r.x + r.width / 2, r.y + r.height / 2);
    // xdotool's --sync waits for a motion that never comes when the pointer
    // is there already.
    if (wxGetMousePosition() == centre)
        return true;
    return harness::run_tool(
               {"xdotool", "mousemove", "--sync", std::to_string(centre.x), std::to_string(centre.y)}) == 0;
}

} // namespace

bool ClickWindow(wxWindow* window)
{
    // The click lands wherever the pointer is, so it is sent only once the move has succeeded.
    return move_pointer_over(window) && harness::run_tool({"xdotool", "click", "1"}) == 0;
}

bool PressKeyOver(wxWindow* window, const std::string& keysym)
{
    return move_pointer_over(window) && harness::run_tool({"xdotool", "key", keysym}) == 0;
}

void TellCaseStart(const char* name, void* pool, int width, int height)
{
    char text[64];
    // Two ints take at most 11 characters each, so 64 bytes leave ample room for the pointer.
    std::snprintf(text, sizeof text, "%p %d %d", pool, width, height);
    setenv(name, text, 1);
}

bool ReadCaseStart(const char* name, void** pool, int* width, int* height)
{
    const char* text = std::getenv(name);
    // Succeeds only when all three values parse; after a failure the outputs may be partly
    // written.
    return text != nullptr && std::sscanf(text, "%p %d %d", pool, width, height) == 3;
}

} // namespace VP_UI::testing
