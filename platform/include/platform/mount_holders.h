// What keeps a mount busy for good: a process with an open file, its working
// or root folder or a mapped file on the mount's file system, or a mount on
// one of its folders. umount2 answers EBUSY as well for a path lookup that
// crosses the mount point for an instant, which nothing here shows.
#pragma once

#include "platform/mountinfo.h"

namespace talvek {

// Whether a holder of `mount` (an entry of this process's mount table) is
// seen now. A file is matched by its file system's device, so a holder on a
// peer of the mount in another namespace, which keeps it busy too, is seen;
// a file the kernel holds for no process (a loop device's backing file, a
// descriptor in flight on a socket) is not.
bool mount_has_lasting_holder(const MountEntry& mount);

} // namespace talvek
