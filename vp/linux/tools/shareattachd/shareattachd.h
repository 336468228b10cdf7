// shareattachd: mounts network shares for the service. The listener accepts
// connections on its Unix socket and re-executes itself with "-f <fd>" for
// each; that connection process reads one request, mounts, answers, ends.
#pragma once

#include <chrono>
#include <string>

#include "tools/share_mount_protocol.h"

namespace shareattachd {

// A connection process still running after this is ended by SIGALRM; the
// mount program's time limit stays below it so that its answer still goes out.
inline constexpr std::chrono::seconds kConnectionAlarm{120};
inline constexpr std::chrono::seconds kLongestMountTimeLimit{110};
static_assert(kConnectionAlarm < talvek::tools::kShareMountAnswerDeadline);

struct Settings {
    std::string mount_program = "/bin/mount";
    std::chrono::seconds mount_time_limit{60};
    // How long a listener on a handed-over socket waits for a connection.
    std::chrono::seconds idle_timeout{120};
};

// The domain "shareattachd": group "mount" (program, time_limit) and group
// "listener" (idle_timeout), in seconds. Missing entries keep the defaults;
// a time limit above kLongestMountTimeLimit is cut to it; nothing is written.
Settings read_settings();

// Listener mode; `self` is the program to execute for each connection.
int run_listener(const std::string& self);

// Connection mode: serve the request on `fd` and answer the exit status.
int run_connection(int fd);

// True when the peer of `fd` is root; false with errno 0 for another user,
// or with errno set when the peer cannot be read.
bool peer_is_root(int fd, unsigned* uid);

} // namespace shareattachd
