// The X server of a GUI test run and, for the programs that ask for one, the
// window manager on it. Both die with the test program.
#pragma once

#include <sys/types.h>

#include <string>

namespace VP_UI::testing::harness {

// A helper process started by the run, ended (SIGTERM, then reaped) when
// this goes; the kernel ends it too if the test program dies first.
class RunHelper {
  public:
    RunHelper() = default;
    RunHelper(const RunHelper&) = delete;
    RunHelper& operator=(const RunHelper&) = delete;
    ~RunHelper() { stop(); }
    void stop();

  protected:
    // Forks and runs `program` with `args` (argv[0] first), its output
    // dropped; `keep_fd` stays open in the child. False when fork failed.
    bool spawn(const std::string& program, const char* const* args, int keep_fd = -1);
    bool running();

  private:
    pid_t pid_ = -1;
};

// Xvfb on the first free display (1280x1024x24), which it reports through
// -displayfd once it accepts clients.
class Xvfb : public RunHelper {
  public:
    bool start(const std::string& program, std::string& display, std::string& why);
};

// openbox on `display`, started once the display answers; ready once it has
// claimed the screen (the root's _NET_SUPPORTING_WM_CHECK is set), so every
// window the tests map afterwards goes through it.
class WindowManager : public RunHelper {
  public:
    bool start(const std::string& program, const std::string& display, std::string& why);
};

} // namespace VP_UI::testing::harness
