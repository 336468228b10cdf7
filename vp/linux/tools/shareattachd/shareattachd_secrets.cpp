/*
 * Holds the secrets of a connection process in static storage and destroys them on demand. Writing
 * the credentials file records its descriptor, path and size, and wiping uses those three to
 * overwrite, unlink and close it. The alarm handler goes through the same wipe, which is why this
 * state lives in plain globals. There is room for one credentials file at a time, so it must be
 * wiped before another is written.
 */
#include "shareattachd_secrets.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/paths.h"
#include "shareattachd_folders.h"

namespace shareattachd {

namespace {

std::array<std::uint8_t, talvek::tools::kShareMountRequestSize> g_request;
// Kept in plain storage so that the alarm handler can reach them.
int g_credentials_fd = -1;
char g_credentials_path[PATH_MAX];
std::size_t g_credentials_size = 0;

// SIGALRM is blocked while its handler runs, so the raised signal waits until the return and then
// ends the process by the default action. The parent thus sees a death by SIGALRM.
void on_alarm(int)
{
    wipe_secrets();
    signal(SIGALRM, SIG_DFL);
    raise(SIGALRM);
}

} // namespace

std::array<std::uint8_t, talvek::tools::kShareMountRequestSize>& request_buffer()
{
    return g_request;
}

std::string write_credentials_file(std::string_view user, std::string_view password)
{
    std::string folder = talvek::path_of(talvek::PathKind::Run);
    if (int error = make_folders(folder); error != 0) {
        errno = error;
        return {};
    }
    std::string path = folder + "/shareattach-XXXXXX";
    if (path.size() >= sizeof g_credentials_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    // mkostemp() replaces the X letters in place, so the global buffer ends up with the real name
    // that the wipe unlinks.
    std::memcpy(g_credentials_path, path.c_str(), path.size() + 1);
    // mkostemp makes the file 0600; the block of signals keeps the alarm out
    // until the descriptor is recorded.
    sigset_t alarm_set, old;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_set, &old);
    int fd = mkostemp(g_credentials_path, O_CLOEXEC);
    int error = errno;
    if (fd >= 0) {
        g_credentials_fd = fd;
        g_credentials_size = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        errno = error;
        return {};
    }
    fchmod(fd, 0600);
    iovec parts[] = {
        {const_cast<char*>("username="), 9},    {const_cast<char*>(user.data()), user.size()},
        {const_cast<char*>("\npassword="), 10}, {const_cast<char*>(password.data()), password.size()},
        {const_cast<char*>("\n"), 1},
    };
    // The fixed parts take 9 + 10 + 1 = 20 bytes; user "ann" with password "pw" makes 25. The size
    // is recorded before the write, so an alarm in the middle of it still wipes the whole length.
    std::size_t total = 20 + user.size() + password.size();
    g_credentials_size = total;
    ssize_t written = writev(fd, parts, 5);
    // A short write counts as a failure too (EIO), as half a file could hold a cut password.
    if (written != static_cast<ssize_t>(total)) {
        error = written < 0 ? errno : EIO;
        wipe_credentials_file();
        errno = error;
        return {};
    }
    return g_credentials_path;
}

void wipe_credentials_file()
{
    int fd = g_credentials_fd;
    if (fd < 0)
        return;
    // Cleared first, so a later call, such as wipe_secrets() after the mount step has wiped,
    // returns early and does not touch a closed descriptor.
    g_credentials_fd = -1;
    static const char zeros[512] = {};
    // Writes from offset 0 whatever the file position is: 700 bytes go as 512 and then 188. A
    // failed write ends the loop, but the file is still removed.
    for (std::size_t done = 0; done < g_credentials_size;) {
        std::size_t n = g_credentials_size - done < sizeof zeros ? g_credentials_size - done : sizeof zeros;
        ssize_t w = pwrite(fd, zeros, n, static_cast<off_t>(done));
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
    fsync(fd);
    unlink(g_credentials_path);
    close(fd);
}

void wipe_secrets()
{
    wipe_credentials_file();
    // explicit_bzero() is not optimized away, as a plain memset() of a buffer no longer read could
    // be.
    explicit_bzero(g_request.data(), g_request.size());
}

void arm_alarm(unsigned seconds)
{
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
}

} // namespace shareattachd
