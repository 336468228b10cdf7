// The listener: its own socket in the run folder (kept until stopped), or
// the sockets a service manager handed over (LISTEN_FDS, given up after the
// idle time-out). Each accepted root connection goes to a fresh process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/unix_listener.h"
#include "shareattachd.h"
#include "shareattachd_folders.h"

extern char** environ;

namespace shareattachd {

namespace {

constexpr int kFirstHandedFd = 3;
volatile sig_atomic_t g_stop = 0;

void on_stop(int)
{
    g_stop = 1;
}

bool set_non_blocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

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

// One fresh process per connection: the daemon itself with "-f <fd>".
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
    char argument[15];
    int n = std::snprintf(argument, sizeof argument, "-f %d", connection);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof argument) {
        syslog(LOG_ERR, "buffer too small to form argument.");
        _exit(1);
    }
    char* args[] = {const_cast<char*>(self.c_str()), argument, nullptr};
    execve(self.c_str(), args, environ);
    syslog(LOG_ERR, "execl failed %m");
    _exit(1);
}

} // namespace

bool peer_is_root(int fd, unsigned* uid)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    errno = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    *uid = peer.uid;
    errno = 0;
    return peer.uid == 0;
}

int run_listener(const std::string& self)
{
    openlog("Talvek net mount", LOG_PID | LOG_PERROR, LOG_DAEMON);
    if (signal(SIGCHLD, SIG_IGN) == SIG_ERR)
        syslog(LOG_ERR, "Failed to set ignore for SIGCHLD: %m");
    Settings settings = read_settings();

    // SIGTERM and SIGINT are taken only inside ppoll, so a stop is never lost.
    sigset_t stop_set, old_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, &old_mask);
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t wait_mask = old_mask;
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);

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
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !set_non_blocking(fd, true)) {
            syslog(LOG_ERR, "fcntl(): %m");
            return 1;
        }
    }

    std::vector<pollfd> waits;
    for (int fd : listeners)
        waits.push_back({fd, POLLIN, 0});
    timespec idle{static_cast<time_t>(settings.idle_timeout.count()), 0};
    int status = 0;
    for (bool running = true; running;) {
        int ready = ppoll(waits.data(), waits.size(), handed ? &idle : nullptr, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR) {
                running = g_stop == 0;
                continue;
            }
            syslog(LOG_ERR, "poll(): %m");
            status = 1;
            break;
        }
        if (ready == 0)
            break; // idle: the service manager starts us again on the next connection
        for (pollfd& wait : waits) {
            if ((wait.revents & POLLIN) == 0)
                continue;
            int connection = accept4(wait.fd, nullptr, nullptr, 0);
            if (connection < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
                    syslog(LOG_INFO, "Connection disappeared before we could accept it: %m");
                    continue;
                }
                int error = errno;
                syslog(LOG_ERR, "accept(): %m. Failing...");
                status = error;
                running = false;
                break;
            }
            unsigned uid = 0;
            if (peer_is_root(connection, &uid)) {
                set_non_blocking(connection, false);
                process_request(self, connection, old_mask);
            } else if (errno == 0) {
                syslog(LOG_WARNING, "Connection from uid %u refused: only root may mount shares.", uid);
            } else {
                syslog(LOG_WARNING, "Connection refused: its peer is unknown (%m).");
            }
            close(connection);
        }
    }
    if (!handed) {
        unlink(talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket).c_str());
        close(lock_fd);
    }
    closelog();
    return status;
}

} // namespace shareattachd
