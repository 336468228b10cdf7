// A mount's FUSE connection by its number, and its abort through the FUSE
// control file system.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mountinfo.h"
#include "vfs2cp_fs_internal.h"

namespace talvek::vfs2cp {
namespace {

constexpr char kControlFolder[] = "/sys/fs/fuse/connections";

bool write_abort(const std::string& folder, const std::string& connection)
{
    const int fd = ::open((folder + "/" + connection + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return written;
}

} // namespace

std::string connection_of(const std::string& point)
{
    std::vector<MountEntry> entries;
    if (!read_mountinfo(&entries))
        return {};
    const MountEntry* found = nullptr;
    for (const MountEntry& entry : entries)
        if (entry.mount_point == point && entry.fs_type.rfind("fuse", 0) == 0)
            found = &entry; // the last: the one on top
    // A FUSE mount's device is anonymous (major 0); the control file system
    // names its connection by the minor.
    if (found == nullptr || found->device.rfind("0:", 0) != 0)
        return {};
    return found->device.substr(2);
}

bool abort_connection(const std::string& connection)
{
    if (connection.empty())
        return false;
    if (write_abort(kControlFolder, connection))
        return true;
    // The control file system is not mounted where the system keeps it: for
    // a moment beside the run's other temporary files.
    char folder[] = "/tmp/kova-fusectl-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return false;
    bool aborted = false;
    if (::mount("fusectl", folder, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        aborted = write_abort(folder, connection);
        ::umount2(folder, MNT_DETACH);
    }
    ::rmdir(folder);
    return aborted;
}

} // namespace talvek::vfs2cp
