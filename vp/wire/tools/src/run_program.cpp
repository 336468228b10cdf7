/*
 * Runs a program to its end or to a time limit and reports its output and how it ended. The parent
 * forks, then alternates between polling for the exit and emptying the output pipe. A second pipe
 * carries the errno of a failed execve, so a program that could not start is told apart from one
 * that exited with 127.
 */
#include "tools/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace talvek::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child between fork and execve: async-signal-safe calls only.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, int output_fd, int error_fd)
{
    // Its own process group lets the parent kill the program together with descendants that stay
    // in the group.
    setpgid(0, 0);
    // Ignored signals and the signal mask survive execve, so both are reset here.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int input = open("/dev/null", O_RDONLY);
    // If descriptor 0 was closed, open may return 0 itself; closing it then would take away the
    // input just set up.
    if (input >= 0 && input != 0) {
        dup2(input, 0);
        close(input);
    }
    dup2(output_fd, 1);
    dup2(output_fd, 2);
    if (output_fd > 2)
        close(output_fd);
    // There is no PATH search, so argv[0] must be a path. A successful execve closes error_fd
    // through O_CLOEXEC, and the parent reads no bytes from it.
    execve(argv[0], argv, envp);
    int error = errno;
    ssize_t ignored = write(error_fd, &error, sizeof error);
    (void)ignored;
    // Skips exit handlers and stdio flushing, which belong to the parent's copy of the state.
    _exit(127);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

RunOutcome run_program(const std::vector<std::string>& argv, char* const* envp,
                       std::chrono::milliseconds limit, std::size_t output_cap)
{
    RunOutcome outcome;
    if (argv.empty()) {
        outcome.error = EINVAL;
        return outcome;
    }
    struct sigaction child_action {};
    // With SIGCHLD ignored the kernel discards exit statuses and waitpid would fail, so nothing is
    // started.
    if (sigaction(SIGCHLD, nullptr, &child_action) == 0 && child_action.sa_handler == SIG_IGN) {
        outcome.error = ECHILD;
        return outcome;
    }
    // Everything the child needs is built before the fork.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // A null envp gives the program an empty environment, not the caller's.
    char* empty_env[] = {nullptr};
    char* const* env = envp != nullptr ? envp : empty_env;

    int output[2] = {-1, -1};
    int exec_error[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(exec_error, O_CLOEXEC) != 0) {
        outcome.error = errno;
        close_fd(output[0]);
        close_fd(output[1]);
        return outcome;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    pid_t pid = fork();
    if (pid < 0) {
        outcome.error = errno;
        for (int* fd : {&output[0], &output[1], &exec_error[0], &exec_error[1]})
            close_fd(*fd);
        return outcome;
    }
    if (pid == 0)
        exec_child(args.data(), env, output[1], exec_error[1]);
    // Also done in the child; whichever runs first, the group exists before any kill.
    setpgid(pid, pid);
    // While the parent held the write ends, neither pipe could report end of file.
    close_fd(output[1]);
    close_fd(exec_error[1]);
    fcntl(output[0], F_SETFL, O_NONBLOCK);

    // Reads until the pipe is empty or closed. Bytes beyond output_cap are read and dropped, so a
    // full pipe does not block the program: with a cap of 5000, two full chunks add 4096 and then
    // 904 bytes.
    auto drain = [&] {
        char chunk[4096];
        for (;;) {
            ssize_t n = read(output[0], chunk, sizeof chunk);
            if (n > 0) {
                std::size_t room =
                    output_cap > outcome.output.size() ? output_cap - outcome.output.size() : 0;
                outcome.output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n == 0)
                close_fd(output[0]);
            else if (errno == EINTR)
                continue;
            return;
        }
    };

    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            outcome.error = errno;
            close_fd(output[0]);
            close_fd(exec_error[0]);
            return outcome;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            // The group goes first, then the child by its own pid; the blocking waitpid then
            // collects it.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.timed_out = true;
            break;
        }
        // Short waits: the output pipe wakes us early, the exit is polled.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast rounds down, so 0.4 ms left gives 0; adding 1 avoids a busy loop near the
        // deadline.
        int wait_ms = static_cast<int>(std::min<long long>(left + 1, 10));
        pollfd fd{output[0], POLLIN, 0};
        poll(&fd, output[0] >= 0 ? 1 : 0, wait_ms);
        if (output[0] >= 0)
            drain();
    }
    // What the program wrote before it ended (a descendant still holding the
    // pipe is not waited for).
    if (output[0] >= 0)
        drain();
    close_fd(output[0]);

    int error = 0;
    // The child has been reaped, so its errno is already in the pipe if execve failed.
    ssize_t got = read(exec_error[0], &error, sizeof error);
    close_fd(exec_error[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        outcome.error = error;
        return outcome;
    }
    if (outcome.timed_out)
        return outcome;
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

} // namespace talvek::tools
