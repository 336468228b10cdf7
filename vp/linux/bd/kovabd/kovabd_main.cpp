// kovabd: the process that keeps the placeholder disks of mounted pools and
// answers their kernel calls on talvek_kovabd.lpc until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "platform/open_files.h"
#include "platform/paths.h"
#include "platform/service_notify.h"
#include "platform/stop_signals.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "vp_bd/vp_block_controller.h"

namespace {
// In the run folder, so the records go when the machine restarts, with the mounts.
constexpr const char* kDiskRecordsFile = "kovabd.disks";
} // namespace

int main()
{
    if (!talvek::block_stop_signals()) {
        std::fputs("kovabd: cannot block SIGTERM and SIGINT\n", stderr);
        return 1;
    }
    // Every caller holds a descriptor while it is served or waits to speak:
    // a soft limit far below the hard one would let a few idle callers use
    // them all.
    const int raised = talvek::raise_open_file_limit();
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);

    qx_log_use("file:///var/log/kovabd.log");
    qx_thread_use();
    qx_result result = qx_init();
    if (qx_failed(result)) {
        std::fprintf(stderr, "kovabd: the runtime did not start (0x%08X)\n", result);
        return 1;
    }

    if (raised != 0)
        QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "The descriptor limit could not be raised, errno = %d",
                raised);
    int status = 1;
    {
        std::unique_ptr<talvek::bd::vp_block_controller_cls> controller(
            new (std::nothrow) talvek::bd::vp_block_controller_cls);
        // The disks of pools still mounted when this process crashed come back.
        if (controller && controller->init(talvek::path_of(talvek::PathKind::Run, kDiskRecordsFile)) &&
            controller->start()) {
            talvek::notify_service_ready();
            int signal_number = talvek::wait_for_stop_signal();
            QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "Signal %d received; stopping.", signal_number);
            controller->stop();
            status = signal_number > 0 ? 0 : 1;
        } else {
            std::fputs("kovabd: the block controller did not start\n", stderr);
        }
    }
    qx_cleanup();
    return status;
}
