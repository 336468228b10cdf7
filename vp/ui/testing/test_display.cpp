// The run's Xvfb and window manager.
#include "test_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

// Starts the helper programs of a GUI test run as child processes and waits until each can be
// used. Both starts go through the same fork and exec, then wait for a sign from the helper
// itself: a display number written to a pipe, or a property set on the root window. The window
// manager needs the display name that the X server's start yields, so the server comes first. A
// failed start returns false and leaves the reason in `why`.
extern char** environ;

namespace VP_UI::testing::harness {

void RunHelper::stop()
{
    // Makes a second call harmless, so the destructor can follow an explicit stop. A pid of 0 or
    // -1 would make kill signal a whole group of processes.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool RunHelper::spawn(const std::string& program, const char* const* args, int keep_fd)
{
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after the prctl. If it died before that,
        // the child already has another parent and must leave by itself.
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Nothing else of the test program's leaks into the helper.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd)
                ::close(fd);
        ::execve(program.c_str(), const_cast<char* const*>(args), environ);
        ::_exit(127);
    }
    // True says only that the fork worked. A program that cannot be executed ends with 127, which
    // shows later as end of file on the pipe or through running().
    return pid_ > 0;
}

bool RunHelper::running()
{
    int status = 0;
    // waitpid gives 0 while the child lives. After any other result the pid is forgotten, so that
    // stop() cannot signal a number the system has since reused.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Xvfb::start(const std::string& program, std::string& display, std::string& why)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        why = "pipe failed";
        return false;
    }
    const std::string fd = std::to_string(fds[1]);
    const char* const args[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                                "1280x1024x24", "-nolisten",  "tcp",      "-noreset", nullptr};
    // The parent's write end is closed right after this: while it stayed open, an Xvfb that died
    // early would never show as end of file.
    const bool started = spawn(program, args, fds[1]);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        why = "fork failed";
        return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The number may come in pieces, so reading goes on to the newline. The 20 s limit each wait,
    // not the whole loop.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // "99\n" is trimmed to "99" and becomes ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        why = "Xvfb did not start a display (package xvfb)";
        return false;
    }
    display = ":" + number;
    return true;
}

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

bool has_window_manager(Display* display, Atom check)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &items, &after, &data);
    if (data != nullptr)
        XFree(data);
    // A missing property also gives Success, with type None and no items, so the status alone
    // proves nothing.
    return status == Success && type == XA_WINDOW && items == 1;
}

} // namespace

bool WindowManager::start(const std::string& program, const std::string& display_name, std::string& why)
{
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
    if (!display) {
        why = "the display " + display_name + " does not answer (package xvfb)";
        return false;
    }
    const Window root = DefaultRootWindow(display.get());
    const Atom check = XInternAtom(display.get(), "_NET_SUPPORTING_WM_CHECK", False);
    // Watched before openbox starts, so its claim cannot be missed.
    XSelectInput(display.get(), root, PropertyChangeMask);
    // Waits until the server has handled the selection, which could otherwise still sit in Xlib's
    // buffer.
    XSync(display.get(), False);

    // The configuration the package installs: the user's own stays out of the tests.
    const std::string config = "/etc/xdg/openbox/rc.xml";
    std::vector<const char*> args{"openbox", "--sm-disable"};
    if (std::filesystem::exists(config)) {
        args.push_back("--config-file");
        args.push_back(config.c_str());
    }
    args.push_back(nullptr);
    if (!spawn(program, args.data())) {
        why = "fork failed";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!has_window_manager(display.get(), check)) {
        if (!running()) {
            why = "openbox ended without managing the display (package openbox)";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "openbox did not manage the display within 20 s (package openbox)";
            return false;
        }
        // Woken by the root's property changes; the short limit notices an end.
        pollfd p{ConnectionNumber(display.get()), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
        // Events left on the socket would make the next poll return at once and the loop spin.
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
        }
    }
    return true;
}

} // namespace VP_UI::testing::harness
