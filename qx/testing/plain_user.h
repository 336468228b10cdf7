// Running a piece of a test as another user: by default the plain user
// 65534 (nobody), for checks that a service refuses or a file helper treats
// other users as it must. The test itself runs as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace talvek::testing {

// The exit status a child gives when it could not become the user.
inline constexpr int kPlainUserRefused = 100;

// Who a child becomes: real, effective and saved ids, and its supplementary
// groups (none unless given).
struct TestUser {
    uid_t uid = 65534;
    gid_t gid = 65534;
    std::vector<gid_t> groups;
};

// Starts `body` in a forked child as `user`; the child's exit status is what
// `body` answered, or kPlainUserRefused when it could not become that user.
// Answers the child's pid (negative when it could not be started), for a
// test that acts while the child runs. The child ends with _exit: it must
// leave nothing to clean up.
template <class Body> pid_t start_as_user(const TestUser& user, Body body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
            ::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(kPlainUserRefused);
        ::_exit(body());
    }
    return pid;
}

template <class Body> pid_t start_as_plain_user(Body body)
{
    return start_as_user(TestUser{}, body);
}

// The exit status of a child of start_as_user; -1 when there is none or it
// did not exit normally.
inline int plain_user_exit_status(pid_t pid)
{
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs `body` as `user` (or the plain user) and answers its exit status (above).
template <class Body> int run_as_user(const TestUser& user, Body body)
{
    return plain_user_exit_status(start_as_user(user, body));
}

template <class Body> int run_as_plain_user(Body body)
{
    return run_as_user(TestUser{}, body);
}

} // namespace talvek::testing
