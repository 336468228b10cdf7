// The person at the desktop, when a program runs as root on their behalf
// (through pkexec or sudo), and running a program as that person: what such
// a program opens for the user (files, help, reports) must not run as root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talvek {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::vector<gid_t> groups; // supplementary groups, the primary one included
};

// PKEXEC_UID, else SUDO_UID, else the process's own real uid, looked up in
// the user database. False when the uid has no user entry.
bool find_desktop_user(DesktopUser& user);

// The user's Documents folder: XDG_DOCUMENTS_DIR of "<home>/.config/user-dirs.dirs"
// ("$HOME/..." or an absolute path), else "<home>/Documents".
std::string documents_folder(const DesktopUser& user);

// The environment a program of that user gets: HOME, USER, LOGNAME, SHELL,
// PATH, LANG, the display (DISPLAY, XAUTHORITY, else "<home>/.Xauthority")
// and the user's session (XDG_RUNTIME_DIR "/run/user/<uid>" and its session
// bus, when they exist).
std::vector<std::string> desktop_user_environment(const DesktopUser& user);

// Starts `argv` (argv[0] an absolute path; no shell) as the user: their
// groups, gid and uid, their environment, in a new session; the program is
// not waited for. Returns 0 once it runs, else the errno of the step that failed.
int start_as_desktop_user(const DesktopUser& user, const std::vector<std::string>& argv);

// As start_as_desktop_user, and `ended` becomes the read end of a pipe
// (close-on-exec, the caller's to close) that gives the program's exit code
// as an int once it ends (-1 when a signal ended it). A small watcher of the
// user's waits for it, so nothing here does.
int start_watched_as_desktop_user(const DesktopUser& user, const std::vector<std::string>& argv, int& ended);

} // namespace talvek
