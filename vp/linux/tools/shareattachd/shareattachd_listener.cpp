// The listener: its own socket in the run folder (kept until stopped), or
// the sockets a service manager handed over (LISTEN_FDS, given up after the
// idle time-out). Each root connection goes to a fresh process once its
// first byte has come.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/unix_listener.h"
#include "platform/unix_request.h"
#include "platform/unix_server.h"
#include "shareattachd.h"
#include "shareattachd_folders.h"

extern char** environ;

namespace shareattachd {

namespace {

constexpr int kFirstHandedFd = 3;

// The sockets of a service manager, when they are meant for this process.
// The variables are removed so that nothing started from here sees them.
bool take_handed_sockets(std::vector<int>* fds)
{
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* count_text = std::getenv("LISTEN_FDS");
    bool ours = pid_text && count_text && std::strtol(pid_text, nullptr, 10) == getpid();
    long count = ours ? std::strtol(count_text, nullptr, 10) : 0;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return false;
    for (long i = 0; i < count && i < 64; ++i)
        fds->push_back(kFirstHandedFd + static_cast<int>(i));
    return true;
}

// Binds the socket in the run folder. A lock beside it, held for the
// listener's life, tells a live listener from a stale socket file.
int listen_on_own_socket(int* lock_fd)
{
    std::string folder = talvek::path_of(talvek::PathKind::Run);
    std::string path = talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket);
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        syslog(LOG_ERR, "The socket path '%s' is too long.", path.c_str());
        return -1;
    }
    if (int error = make_folders(folder); error != 0) {
        syslog(LOG_ERR, "Cannot make the folder '%s': %s", folder.c_str(), std::strerror(error));
        return -1;
    }
    std::string lock_path = path + ".lock";
    *lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (*lock_fd < 0) {
        syslog(LOG_ERR, "open(%s): %m", lock_path.c_str());
        return -1;
    }
    if (flock(*lock_fd, LOCK_EX | LOCK_NB) != 0) {
        syslog(LOG_ERR, "Another listener serves '%s'; not starting.", path.c_str());
        return -1;
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            syslog(LOG_ERR, "'%s' exists and is no socket; not starting.", path.c_str());
            return -1;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            syslog(LOG_ERR, "Cannot replace the stale socket '%s': %m", path.c_str());
            return -1;
        }
    }
    int error = 0;
    const int fd = talvek::listen_on_unix_node(path, 0600, 64, true, &error);
    if (fd < 0) {
        errno = error;
        syslog(LOG_ERR, "Cannot listen on '%s': %m", path.c_str());
    }
    return fd;
}

// One fresh process per connection: the daemon itself with "-f <fd>". The
// child gets its own copy of the connection (the listener's are
// close-on-exec), blocking as the connection process reads it.
void process_request(const std::string& self, int connection, const sigset_t& mask)
{
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "fork(): %m");
        return;
    }
    if (pid != 0)
        return;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    const int handed = dup(connection);
    const int flags = handed < 0 ? -1 : fcntl(handed, F_GETFL);
    if (flags < 0 || fcntl(handed, F_SETFL, flags & ~O_NONBLOCK) != 0)
        _exit(1);
    char argument[15];
    int n = std::snprintf(argument, sizeof argument, "-f %d", handed);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof argument) {
        syslog(LOG_ERR, "buffer too small to form argument.");
        _exit(1);
    }
    char* args[] = {const_cast<char*>(self.c_str()), argument, nullptr};
    execve(self.c_str(), args, environ);
    syslog(LOG_ERR, "execl failed %m");
    _exit(1);
}

// Waits for SIGTERM or SIGINT; a listener on handed-over sockets also ends
// once no connection came for the idle time-out.
void wait_for_stop(const sigset_t& stop_set, const talvek::UnixServer& server,
                   std::optional<std::chrono::seconds> idle)
{
    for (;;) {
        if (!idle) {
            if (sigwaitinfo(&stop_set, nullptr) >= 0)
                return;
            continue;
        }
        const auto ends = server.last_accept() + *idle;
        const auto left = ends - talvek::UnixClock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return; // idle: the service manager starts us again on the next connection
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(whole.count()),
                            static_cast<long>(std::chrono::nanoseconds(left - whole).count())};
        if (sigtimedwait(&stop_set, nullptr, &wait) >= 0)
            return;
    }
}

} // namespace

bool peer_is_root(int fd, unsigned* uid)
{
    uid_t peer = 0;
    errno = talvek::unix_peer_uid(fd, &peer);
    if (errno != 0)
        return false;
    *uid = peer;
    return peer == 0;
}

int run_listener(const std::string& self)
{
    openlog("Talvek net mount", LOG_PID | LOG_PERROR, LOG_DAEMON);
    if (signal(SIGCHLD, SIG_IGN) == SIG_ERR)
        syslog(LOG_ERR, "Failed to set ignore for SIGCHLD: %m");
    Settings settings = read_settings();

    // SIGTERM and SIGINT are blocked in every thread and taken by sigwait, so
    // a stop is never lost.
    sigset_t stop_set, old_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, &old_mask);

    std::vector<int> listeners;
    int lock_fd = -1;
    const bool handed = take_handed_sockets(&listeners);
    if (handed) {
        if (listeners.empty()) {
            syslog(LOG_ERR, "No sockets found to answer requests on!");
            return 1;
        }
    } else {
        int fd = listen_on_own_socket(&lock_fd);
        if (fd < 0)
            return 1;
        listeners.push_back(fd);
    }
    for (int fd : listeners) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            syslog(LOG_ERR, "fcntl(): %m");
            return 1;
        }
    }

    // A connection waits for its first byte in the server's waiting room, so
    // an idle peer costs neither a process nor a turn; the connection process
    // reads the rest under its own alarm.
    talvek::UnixServerOptions options;
    options.first_byte_deadline = std::chrono::seconds(2);
    options.workers = 1;
    options.per_uid = 128;
    talvek::UnixServer server;
    const int failed = server.start(
        listeners, options,
        [&](talvek::UnixConnection& connection, std::span<const std::uint8_t>) {
            process_request(self, connection.fd(), old_mask);
        },
        {},
        [](talvek::UnixConnection&, uid_t uid) {
            syslog(LOG_WARNING, "Connection from uid %u refused: only root may mount shares.", uid);
        });
    int status = 0;
    if (failed != 0) {
        errno = failed;
        syslog(LOG_ERR, "Cannot serve the listening sockets: %m");
        status = 1;
    } else {
        wait_for_stop(stop_set, server,
                      handed ? std::optional<std::chrono::seconds>(settings.idle_timeout) : std::nullopt);
        server.stop();
    }
    if (!handed) {
        unlink(talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket).c_str());
        close(listeners.front());
        close(lock_fd);
    }
    closelog();
    return status;
}

} // namespace shareattachd
