// What a GUI test reaches of its run: the event loop, the run's own X
// display, real input through xdotool and screenshots.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class wxWindow;

namespace VP_UI::testing {

using namespace std::chrono_literals;

// Runs the event loop (events, pending and idle work) until `done` answers
// true or `limit` passes; the answer is whether `done` came true.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
// Runs the event loop for `span`: lets paints, timers and queued posts happen.
void PumpFor(std::chrono::milliseconds span);

// The run's X display (":N") and the folder of failing tests' screenshots.
std::string DisplayName();
std::string ArtifactsFolder();
// A screenshot of the whole screen as "<name>.png" in the artifacts folder;
// the file's path, or empty when `import` failed.
std::string TakeScreenshot(const std::string& name);

// Runs one case of this program ("Suite.Case", usually a disabled one that
// only this runs) in a new process of the program, which shows its windows
// on this run's display and window manager as the program started again
// does, with this process's environment (its root, its service); its output
// goes to `log`. Its exit status (0: the case passed), -1 when it could not
// start or did not end within `limit` (then killed).
int RunCaseInNewProcess(const std::string& test, const std::string& log,
                        std::chrono::seconds limit = std::chrono::seconds(180));
// What such a case is told in the environment variable `name`: a pool and
// a window's size (0 0: none). Reading answers false when it was not told
// (the case runs only under its parent).
void TellCaseStart(const char* name, void* pool, int width, int height);
bool ReadCaseStart(const char* name, void** pool, int* width, int* height);

// Real input through the X server: the pointer moved to the window's centre
// and clicked, or a key (an X keysym name: "Escape", "Return", "ctrl+a")
// pressed with the pointer over the window, so that it has the focus. Both
// wait until the server has taken the input; false when xdotool failed.
bool ClickWindow(wxWindow* window);
bool PressKeyOver(wxWindow* window, const std::string& keysym);

} // namespace VP_UI::testing
