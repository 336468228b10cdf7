// The holders of a mount, from /proc: every process's descriptors, working
// and root folders and mapped files, and the mount table's child mounts.
#include "platform/mount_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace talvek {
namespace {

struct Device {
    unsigned major = 0, minor = 0;
    bool operator==(const Device&) const = default;
};

// "major:minor" in decimal, as mountinfo gives it.
bool parse_device(const std::string& text, Device& device)
{
    return std::sscanf(text.c_str(), "%u:%u", &device.major, &device.minor) == 2;
}

// The device of what `name` (below `dir`) leads to. Cached attributes only:
// a network or FUSE file system is not asked, so a hung server stalls nothing.
bool device_at(int dir, const char* name, Device& device)
{
    struct statx st {};
    if (::statx(dir, name, AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0)
        return false;
    device = {st.stx_dev_major, st.stx_dev_minor};
    return true;
}

bool descriptor_on(int process, const Device& device)
{
    const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return false;
    DIR* list = ::fdopendir(fds);
    if (list == nullptr) {
        ::close(fds);
        return false;
    }
    bool found = false;
    while (const dirent* e = ::readdir(list)) {
        Device d;
        if (e->d_name[0] != '.' && device_at(fds, e->d_name, d) && d == device) {
            found = true;
            break;
        }
    }
    ::closedir(list);
    return found;
}

// The maps' fourth field is the device in hexadecimal "major:minor".
bool mapping_on(int process, const Device& device)
{
    const int maps = ::openat(process, "maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return false;
    std::string text;
    char buffer[16384];
    for (ssize_t n; (n = ::read(maps, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(maps);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x", &major, &minor) == 2 &&
            Device{major, minor} == device)
            return true;
    }
    return false;
}

bool process_holds(int process, const Device& device)
{
    Device d;
    return (device_at(process, "cwd", d) && d == device) || (device_at(process, "root", d) && d == device) ||
           descriptor_on(process, device) || mapping_on(process, device);
}

} // namespace

bool mount_has_lasting_holder(const MountEntry& mount)
{
    std::vector<MountEntry> entries;
    if (read_mountinfo(&entries))
        for (const MountEntry& e : entries)
            if (e.parent_id == mount.mount_id && e.mount_id != mount.mount_id)
                return true;
    Device device;
    if (!parse_device(mount.device, device))
        return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    bool held = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const int process = ::openat(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (process < 0)
            continue; // ended meanwhile
        held = process_holds(process, device);
        ::close(process);
        if (held)
            break;
    }
    ::closedir(proc);
    return held;
}

} // namespace talvek
