// kova: the pool file-system process. Serves the mount control socket and
// the kernel calls until SIGTERM or SIGINT, then unmounts every pool it
// serves (busy ones are detached), lets each session end and stops.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kova_internal.h"
#include "platform/paths.h"
#include "platform/service_notify.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "vfs2cp/qx_vfs2cp_fs.h"

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int wait_for_stop(const sigset_t& set)
{
    for (;;) {
        int signal_number = 0;
        const int error = sigwait(&set, &signal_number);
        if (error == 0)
            return signal_number;
        if (error != EINTR)
            return -1;
    }
}

} // namespace

int main()
{
    const sigset_t set = stop_signals();
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // Every thread inherits the blocked mask, so only sigwait sees the signals.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::fputs("kova: cannot block SIGTERM and SIGINT\n", stderr);
        return 1;
    }
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);
    qx_log_use("file:///var/log/kova.log");
    if (kova_init() != KOVA_KERN_SUCCESS) {
        std::fputs("kova: the file system did not start\n", stderr);
        return 1;
    }
    if (qx_failed(kova_control_start())) {
        std::fputs("kova: the control socket did not start\n", stderr);
        kova_uninit();
        return 1;
    }
    talvek::notify_service_ready();
    const int signal_number = wait_for_stop(set);
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Signal %d received; stopping.", signal_number);
    kova_control_stop();
    // The system asks the process to end: unlike a module stop, this does
    // not wait for the pools to be unmounted by someone else.
    qx_vfs2cp_unmount_all();
    return kova_uninit() == KOVA_KERN_SUCCESS ? 0 : 1;
}
