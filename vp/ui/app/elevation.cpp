// The administrator check and the elevation through pkexec.
#include "private/elevation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "vplib/vp_admin_rights.h"

// Decides whether this process may go on or has to be run again through pkexec. DecideStartRight
// looks for root first, then for administrator rights, and only then calls RunThroughPkexec, which
// blocks until the child has ended. The new run, being root, takes the first branch and does not
// elevate again.
extern char** environ;

namespace VP_UI {
namespace {

// pkexec's own statuses: the authorization was not obtained, or it failed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::string OwnProgram()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the returned length has to bound the string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

int RunThroughPkexec(int argc, char** argv)
{
    const std::string self = OwnProgram();
    if (self.empty())
        return kPkexecNotAuthorized;
    const std::string pkexec = talvek::root_prefix() + "/usr/bin/pkexec";
    std::vector<char*> args;
    args.push_back(const_cast<char*>(pkexec.c_str()));
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execve(pkexec.c_str(), args.data(), environ);
        // _exit keeps the child from running the parent's exit handlers or flushing its buffers;
        // 127 makes a failed execve count as a refusal.
        _exit(kPkexecNotAuthorized);
    }
    if (child < 0)
        return kPkexecNotAuthorized;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return kPkexecNotAuthorized;
    // A child ended by SIGKILL (9) gives 137, the way a shell reports it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

StartDecision DecideStartRight(int argc, char** argv)
{
    // Both ids must be 0: a set-user-ID start with only the effective id 0 is not taken as root.
    if (getuid() == 0 && geteuid() == 0)
        return {StartRight::Root, 0};
    if (!vp_CurrentUserHasAdminRights())
        return {StartRight::Refused, 1};
    const int status = RunThroughPkexec(argc, argv);
    if (status == kPkexecDismissed || status == kPkexecNotAuthorized)
        return {StartRight::Refused, 1};
    return {StartRight::Elevated, status};
}

} // namespace VP_UI
