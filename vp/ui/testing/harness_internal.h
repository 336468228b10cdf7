// Shared inside the harness: the run's state set by the test main, and
// running a helper program to its end.
#pragma once

#include <string>
#include <vector>

namespace VP_UI::testing::harness {

struct RunState {
    std::string display;   // ":N"
    std::string artifacts; // screenshots of failing tests
    bool window_manager = false;
};
RunState& run_state();

// Set by a test for a child of its own program: the child shows its windows
// on the parent's display (":N"), under the parent's window manager.
inline constexpr char kParentDisplayVariable[] = "VPUI_TEST_PARENT_DISPLAY";

// The program's full path found in PATH, or empty.
std::string find_in_path(const std::string& program);
// Runs `argv` (argv[0] a name looked up in PATH) without a shell, its
// output dropped; its exit status, or -1 when it did not run or end.
int run_tool(const std::vector<std::string>& argv);

} // namespace VP_UI::testing::harness
