// kova: the pool file-system process. Serves the mount control socket and
// the kernel calls until SIGTERM or SIGINT, then unmounts every pool it
// serves (busy ones are detached), lets each session end and stops.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

// Blocks of 1 MiB and more (a /dev/fuse worker's request buffer, made for its
// life) are mapped on their own and go back to the system when freed; freed
// memory above 128 KiB at the top of a heap goes back too, with nothing kept
// above it for the next growth. Kept longer, what a burst left in the heaps
// of threads since ended stayed for good: each heap keeps its memory for the
// thread it is handed to next (16 pools after a burst: 500 MiB, and more
// after each mount cycle). A large folder's listing takes its arrays (about
// 10 MiB for 100,000 entries) from kept memory instead
// (qx_memory_allocate_kept), which any thread reuses without faulting pages
// in anew.
//
// Threads share a heap a CPU. One heap for all made 32 processes creating
// files in parallel through a pool two to three times slower (the heap's
// waiters sleep in the kernel); a heap a CPU creates as fast as the C
// library's default of eight a CPU, whose 64 tops (up to 256 KiB each) kept
// an unmounted kova at over twice a fresh one's memory.
void follow_the_load()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    mallopt(M_TOP_PAD, 0);
    if (const long cpus = sysconf(_SC_NPROCESSORS_ONLN); cpus > 0)
        mallopt(M_ARENA_MAX, static_cast<int>(cpus));
}

} // namespace

int main()
{
    follow_the_load();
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
