// For test programs: waiting on a condition with a generous deadline, and a
// program of the build run as a child process (with arguments, its output
// optionally into a file), stopped with SIGTERM, or SIGKILL when it hangs,
// and sent SIGTERM by the kernel when the test program itself dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvek::testing {

// Runs a program found on PATH (no shell) and answers its exit status, -1
// when it did not run or did not exit normally.
inline int run_command(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Polls `done` until it answers true or `limit` has passed; its last answer.
template <class F> bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class ChildProcess {
  public:
    explicit ChildProcess(const char* program, const std::string& err_path = {},
                          const std::vector<std::string>& arguments = {})
    {
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test program that dies (a crash, ctest's time-out) takes the
            // servers it started with it instead of leaving them running.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
                ::_exit(127);
            if (!err_path.empty()) {
                const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::dup2(fd, 2) < 0 || ::dup2(fd, 1) < 0)
                    ::_exit(127);
            }
            ::execve(program, argv.data(), environ);
            ::_exit(127);
        }
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        return wait();
    }
    // Waits for the exit; -1 when it hung and was killed, or did not exit normally.
    int wait(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status = -1;
        }
        pid_ = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Sends `signal` (SIGKILL to stop it dead where it is); wait() reaps it.
    bool send(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

  private:
    pid_t pid_ = -1;
};

} // namespace talvek::testing
