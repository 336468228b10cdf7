// For test programs: a mount namespace of the caller's own, whose mounts and
// unmounts stay in it, and which keeps no copy of another program's mounts.
// unshare copies every mount there is at that moment, other tests' among
// them; a copy of a FUSE mount keeps its session (and the threads of the
// process that serves it) alive after its owner's plain unmount, and a copy
// of a loop device's mount keeps the device, until this namespace ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mountinfo.h"

namespace talvek::testing {

// Whether a mount copied into a new namespace is another program's to keep:
// a FUSE mount anywhere, or a mount inside the temporary folder, where the
// tests make theirs (members, loop devices, scratch folders).
inline bool copied_mount_to_drop(const talvek::MountEntry& mount, std::string_view temporary)
{
    const std::string_view type = mount.fs_type;
    if (type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.")
        return true;
    const std::string_view point = mount.mount_point;
    return point.size() > temporary.size() && point.substr(0, temporary.size()) == temporary &&
           point[temporary.size()] == '/';
}

// Enters a new mount namespace, makes every mount in it private and detaches
// the copies copied_mount_to_drop names. Only the calling thread moves, and
// the threads and processes it starts later: call it before starting any.
// False, with errno set, when the namespace could not be made private.
inline bool enter_private_mount_namespace()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::error_code ignored;
    std::string temporary = std::filesystem::temp_directory_path(ignored).lexically_normal().string();
    while (temporary.size() > 1 && temporary.back() == '/')
        temporary.pop_back();
    std::vector<talvek::MountEntry> mounts;
    if (!talvek::read_mountinfo(&mounts))
        return false;
    // In the table's order, a mount before those on top of it: detaching it
    // takes them along, and their own detach then finds no mount (EINVAL).
    for (const talvek::MountEntry& mount : mounts)
        if (copied_mount_to_drop(mount, temporary))
            ::umount2(mount.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return true;
}

} // namespace talvek::testing
