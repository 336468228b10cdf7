// A mount's FUSE connection by its number, and its abort through the FUSE
// control file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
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

// Whether some mount namespace still lists a FUSE mount of `connection` at
// `point`: then the connection is still this session's. Once the last mount
// of it goes the kernel may hand its number to a new mount, which must
// never be aborted in its place.
bool mounted_elsewhere(const std::string& connection, const std::string& point)
{
    const std::string device = "0:" + connection;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    std::set<ino_t> namespaces_read;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(proc);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string base = std::string("/proc/") + e->d_name;
        struct stat ns {};
        if (::stat((base + "/ns/mnt").c_str(), &ns) != 0 || !namespaces_read.insert(ns.st_ino).second)
            continue;
        std::ifstream in(base + "/mountinfo", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const MountEntry& entry : parse_mountinfo(text))
            if (entry.device == device && entry.mount_point == point && entry.fs_type.rfind("fuse", 0) == 0)
                found = true;
    }
    ::closedir(proc);
    return found;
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

bool abort_connection(const std::string& connection, const std::string& point)
{
    if (connection.empty() || !mounted_elsewhere(connection, point))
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
