// The desktop user behind a root program and starting programs as them.
#include "platform/desktop_user.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace talvek {
namespace {

// Leaves uid untouched on failure, which lets find_desktop_user try one variable after the other.
bool parse_uid(const char* text, uid_t& uid)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // strtoul would wrap a negative number, and 4294967295 is -1 as a uid_t, which stands for no
    // user, so 4294967294 is the highest value taken.
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFEul || text[0] == '-')
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

bool find_desktop_user(DesktopUser& user)
{
    uid_t uid = ::getuid();
    // pkexec and sudo each record the calling user's uid here; a program started without them
    // falls back to its real uid.
    if (!parse_uid(std::getenv("PKEXEC_UID"), uid))
        if (!parse_uid(std::getenv("SUDO_UID"), uid))
            uid = ::getuid();
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    user.uid = uid;
    user.gid = entry.pw_gid;
    user.name = entry.pw_name;
    user.home = entry.pw_dir;
    int count = 64;
    user.groups.assign(static_cast<std::size_t>(count), 0);
    if (::getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) < 0) {
        // The first call has put the needed number of groups in count, so the retry uses that
        // size; a second failure leaves the list empty.
        user.groups.assign(static_cast<std::size_t>(count), 0);
        if (::getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) < 0)
            count = 0;
    }
    user.groups.resize(static_cast<std::size_t>(count));
    return true;
}

// Looks for the first usable XDG_DOCUMENTS_DIR line; with a missing file, or only empty or
// relative values, the answer is Documents in the home folder.
std::string documents_folder(const DesktopUser& user)
{
    std::ifstream dirs(user.home + "/.config/user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With home /home/sam, the value $HOME/Papers loses its first 5 characters and becomes
        // /home/sam/Papers.
        if (value.rfind("$HOME", 0) == 0)
            return user.home + value.substr(5);
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return user.home + "/Documents";
}

std::vector<std::string> desktop_user_environment(const DesktopUser& user)
{
    // The list starts from nothing rather than from this process's environment, so a variable of
    // the root program reaches the user's program only when it is named below.
    std::vector<std::string> env{"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                 "PATH=/usr/local/bin:/usr/bin:/bin"};
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        env.push_back(std::string("SHELL=") + entry.pw_shell);
    for (const char* name : {"LANG", "LC_ALL", "DISPLAY"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    if (const char* xauthority = std::getenv("XAUTHORITY"))
        env.push_back(std::string("XAUTHORITY=") + xauthority);
    else if (exists(user.home + "/.Xauthority"))
        env.push_back("XAUTHORITY=" + user.home + "/.Xauthority");
    // The session's runtime folder, /run/user/1000 for uid 1000, and its bus are named only if
    // they exist.
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (exists(runtime)) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (exists(runtime + "/bus"))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return env;
}

namespace {

// Starts the program; with `ended`, a watcher between it and us reports its
// exit code on a pipe whose read end `ended` becomes.
int start(const DesktopUser& user, const std::vector<std::string>& argv, int* ended)
{
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        return EINVAL;
    std::vector<std::string> env = desktop_user_environment(user);
    // Both arrays only borrow the strings of argv and env, which therefore must stay unchanged
    // until execve. Building them before the fork keeps this allocation out of the child.
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The grandchild reports a failed step on the pipe; EOF means it runs.
    int report[2];
    // Both ends are close-on-exec: a successful execve closes the write end by itself, which is
    // what makes EOF mean success.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    int exit_code[2] = {-1, -1};
    if (ended != nullptr && ::pipe2(exit_code, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    const auto close_ours = [&] {
        ::close(report[0]);
        if (exit_code[0] >= 0)
            ::close(exit_code[0]);
    };
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        close_ours();
        ::close(report[1]);
        if (exit_code[1] >= 0)
            ::close(exit_code[1]);
        return error;
    }
    if (child == 0) {
        ::close(report[0]);
        // The middle process ends at once, so the program is never our zombie.
        const pid_t grandchild = ::fork();
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        auto fail = [&](int error) {
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        };
        ::setsid();
        // None of this root process's descriptors reaches the user's program.
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        // Groups and gid go first because after setuid to an ordinary user the process no longer
        // has the right to change them.
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0)
            fail(errno);
        // No way back to root.
        if (user.uid != 0 && ::setuid(0) == 0)
            fail(EPERM);
        if (::chdir(user.home.c_str()) != 0)
            (void)!::chdir("/");
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (ended != nullptr) {
            // This process stays, as the user, to hand on the program's exit code.
            ::close(exit_code[0]);
            const pid_t program = ::fork();
            if (program < 0)
                fail(errno);
            // The watcher gives up its copy of the report pipe, or the parent's read would see no
            // EOF until the program ended.
            if (program > 0) {
                ::close(report[1]);
                int status = 0;
                while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
                }
                // A program ended by a signal is reported as -1, which no real exit code (0 to
                // 255) can be.
                const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                (void)!::write(exit_code[1], &code, sizeof code);
                ::_exit(0);
            }
        }
        ::execve(args[0], args.data(), envp.data());
        fail(errno);
    }
    ::close(report[1]);
    // With this copy closed, the reader of the other end gets EOF if the watcher dies without
    // writing a code.
    if (exit_code[1] >= 0)
        ::close(exit_code[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    // Blocks until the last write end closes or a failed step sends its errno as one whole int.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        close_ours();
        return error != 0 ? error : EIO;
    }
    // EOF also comes when the second fork failed and nobody was left to write; the middle
    // process's exit status 1 tells that case apart.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close_ours();
        return ECHILD;
    }
    ::close(report[0]);
    // The caller now owns this descriptor and must close it; on the error paths ended stays
    // untouched.
    if (ended != nullptr)
        *ended = exit_code[0];
    return 0;
}

} // namespace

int start_as_desktop_user(const DesktopUser& user, const std::vector<std::string>& argv)
{
    return start(user, argv, nullptr);
}

int start_watched_as_desktop_user(const DesktopUser& user, const std::vector<std::string>& argv, int& ended)
{
    return start(user, argv, &ended);
}

} // namespace talvek
