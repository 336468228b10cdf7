// Running a piece of a test as the plain user 65534 (nobody), for checks
// that a service refuses or a file helper treats other users as it must.
// The test itself runs as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvek::testing {

// Runs `body` in a forked child as user 65534 and group 65534 with no
// supplementary groups, and answers its exit status (what `body` answered);
// 100 when the child could not become that user, -1 when it could not be
// started or did not exit normally. The child ends with _exit: it must
// leave nothing to clean up.
template <class Body> int run_as_plain_user(Body body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace talvek::testing
