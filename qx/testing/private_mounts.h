// For test programs: a mount namespace of the caller's own, whose mounts and
// unmounts stay in it, and which keeps no copy of another program's mounts.
// unshare copies every mount there is at that moment, other tests' among
// them; a copy of a FUSE mount keeps its session (and the threads of the
// process that serves it) alive after its owner's plain unmount, and a copy
// of a loop device's mount keeps the device, until this namespace ends.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mountinfo.h"

namespace talvek::testing {

// Names the namespace enter_private_mount_namespace made last. A process
// that calls it in that namespace again is a child of the test that made it
// (the test program run again, a mover it kills): the mounts there are that
// test's own, which the child works on, and stay.
inline constexpr char kPrivateMountNamespaceVariable[] = "TALVEK_TEST_MOUNT_NAMESPACE";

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

// The calling process's mount namespace ("mnt:[4026531841]"), empty when
// it cannot be read.
inline std::string own_mount_namespace()
{
    char link[64] = {};
    const ssize_t length = ::readlink("/proc/self/ns/mnt", link, sizeof(link) - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

// Enters a new mount namespace, makes every mount in it private and, unless
// the caller was in the namespace this made last (above), detaches the
// copies copied_mount_to_drop names. Only the calling thread moves, and the
// threads and processes it starts later: call it before starting any.
// False, with errno set, when the namespace could not be made private.
inline bool enter_private_mount_namespace()
{
    const char* made = ::getenv(kPrivateMountNamespaceVariable);
    const std::string before = own_mount_namespace();
    const bool in_a_tests_own = made != nullptr && !before.empty() && before == made;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    ::setenv(kPrivateMountNamespaceVariable, own_mount_namespace().c_str(), 1);
    if (in_a_tests_own)
        return true;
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
