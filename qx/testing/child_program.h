// Running a built program as a child of a test: its standard output and
// error captured in files of a folder the test owns, its exit awaited with a
// deadline (a hung child is killed).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvek::testing {

inline std::string read_whole_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProgramRun {
    int status = -1000; // the exit status; -1000 when it did not exit normally in time
    std::string out, err;
};

// Runs `argv` (argv[0] a path) in this process's environment; its output
// goes through "<folder>/child.out" and "<folder>/child.err".
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::string& folder,
                              std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const std::string out_path = folder + "/child.out", err_path = folder + "/child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (!started)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = read_whole_file(out_path);
    run.err = read_whole_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return run;
}

} // namespace talvek::testing
