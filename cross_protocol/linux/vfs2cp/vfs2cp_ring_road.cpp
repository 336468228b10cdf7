// The road a session's requests take (see vfs2cp_ring_road.h).
#include "vfs2cp_ring_road.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "qx/qx_log.h"

namespace talvek::vfs2cp {
namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

void open_device(const RingRoadFiles& files)
{
    const int fd = ::open(files.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

bool read_parameter(const std::string& path, std::string* value)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, *value);
    return true;
}

// 0 when this process may make a ring as the ring threads do (io_uring may
// be turned off for it: kernel.io_uring_disabled).
int probe_io_uring()
{
    io_uring_params p{};
    p.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, 2, &p));
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

} // namespace

bool choose_ring_road(const RingRoadFiles& files)
{
    const char* classic = std::getenv("TALVEK_FUSE_CLASSIC");
    if (classic != nullptr && classic[0] != '\0' && std::strcmp(classic, "0") != 0) {
        QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE requests over /dev/fuse only (TALVEK_FUSE_CLASSIC)");
        return false;
    }
    std::string value;
    if (!read_parameter(files.parameter, &value)) {
        // The module's parameters show once it is loaded.
        (files.load_module != nullptr ? files.load_module : open_device)(files);
        if (!read_parameter(files.parameter, &value)) {
            QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE requests over /dev/fuse: the kernel has no FUSE over io_uring");
            return false;
        }
    }
    if (value != "Y") {
        // The parameter only lets servers ask for rings: others go on as before.
        bool turned_on = false;
        if (::geteuid() == 0) {
            std::ofstream out(files.parameter);
            out << "Y";
            out.flush();
            turned_on = static_cast<bool>(out);
        }
        if (!turned_on) {
            QX_LOG(kLog, QX_LOG_ALWAYS,
                   "FUSE over io_uring is off in the kernel: requests go over /dev/fuse");
            return false;
        }
        QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE over io_uring turned on (%s)", files.parameter.c_str());
    }
    if (const int error = probe_io_uring(); error != 0) {
        QX_LOG(kLog, QX_LOG_ALWAYS,
               "FUSE requests over /dev/fuse: this process may make no io_uring. Result is %d", error);
        return false;
    }
    return true;
}

} // namespace talvek::vfs2cp
