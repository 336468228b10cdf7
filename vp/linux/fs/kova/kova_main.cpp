// kova: the pool file-system process. Serves the mount control socket and
// the kernel calls until SIGTERM or SIGINT, then unmounts every pool it
// serves (busy ones are detached), lets each session end and stops.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kova_internal.h"
#include "platform/paths.h"
#include "platform/service_notify.h"
#include "platform/stop_signals.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "vfs2cp/qx_vfs2cp_fs.h"

namespace {

// Memory handed back to the system is faulted in anew when used again: blocks
// up to 8 MiB come from the heap, and up to 64 MiB of free memory stays in a
// heap. A large folder's listing takes its arrays (about 10 MiB for 100,000
// entries) from kept memory instead (qx_memory_allocate_kept), which any
// thread reuses: a heap stays with the thread that filled it, and a listing
// is built by whichever thread serves it. Each thread keeps the C library's
// heap of its own: with one heap for all, the heap's lock made 32 processes
// creating files in parallel through a pool two to three times slower (its
// waiters sleep in the kernel).
void keep_freed_memory()
{
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

} // namespace

int main()
{
    keep_freed_memory();
    signal(SIGPIPE, SIG_IGN);
    if (!talvek::block_stop_signals()) {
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
    const int signal_number = talvek::wait_for_stop_signal();
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Signal %d received; stopping.", signal_number);
    kova_control_stop();
    // The system asks the process to end: unlike a module stop, this does
    // not wait for the pools to be unmounted by someone else.
    qx_vfs2cp_unmount_all();
    return kova_uninit() == KOVA_KERN_SUCCESS ? 0 : 1;
}
