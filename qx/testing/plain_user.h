// Running a piece of a test as the plain user 65534 (nobody), for checks
// that a service refuses or a file helper treats other users as it must.
// The test itself runs as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvek::testing {

// The exit status a child gives when it could not become the plain user.
inline constexpr int kPlainUserRefused = 100;

// Starts `body` in a forked child as user 65534 and group 65534 with no
// supplementary groups; the child's exit status is what `body` answered, or
// kPlainUserRefused when it could not become that user. Answers the child's
// pid (negative when it could not be started), for a test that acts while
// the child runs. The child ends with _exit: it must leave nothing to clean
// up.
template <class Body> pid_t start_as_plain_user(Body body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(kPlainUserRefused);
        ::_exit(body());
    }
    return pid;
}

// The exit status of a child of start_as_plain_user; -1 when there is none
// or it did not exit normally.
inline int plain_user_exit_status(pid_t pid)
{
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs `body` as the plain user and answers its exit status (above).
template <class Body> int run_as_plain_user(Body body)
{
    return plain_user_exit_status(start_as_plain_user(body));
}

} // namespace talvek::testing
