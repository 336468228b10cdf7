// Running another program: execve with an argument list (never a shell),
// in a process group of its own, with a time limit after which the whole
// group is killed. Standard input is /dev/null; standard output and error
// are collected (up to a cap) for the caller to log or inspect.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talvek::tools {

struct RunOutcome {
    int error = 0;          // errno when the program could not be started (exec failure included)
    bool timed_out = false; // killed at the time limit
    int exit_status = -1;   // its exit status when it ended by itself
    int signal = 0;         // the signal that ended it, otherwise 0
    std::string output;     // standard output and error, cut at the cap

    bool exited_with(int status) const
    {
        return error == 0 && !timed_out && signal == 0 && exit_status == status;
    }
};

// `argv[0]` is the program's path (no PATH search). `envp` is handed to
// execve as it is (null: an empty environment). The caller must not have
// SIGCHLD ignored, or the exit status is lost (the answer is then ECHILD).
RunOutcome run_program(const std::vector<std::string>& argv, char* const* envp,
                       std::chrono::milliseconds limit, std::size_t output_cap = 64 * 1024);

} // namespace talvek::tools
