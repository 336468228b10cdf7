// Which opens the kernel may close without a FLUSH round trip (FOPEN_NOFLUSH):
// those whose close(2) on the member can report nothing.
#include <linux/magic.h>

#include <algorithm>
#include <fcntl.h>

#include "vfs2cp_vnodeops.h"

namespace {

// File systems without a flush of their own: their close(2) answers 0
// whatever happened, so a FLUSH would only relay that 0. Any other type
// (a network or FUSE file system, overlayfs, f2fs, an unknown one) keeps it.
constexpr __fsword_t kSilentClose[] = {
    TMPFS_MAGIC, RAMFS_MAGIC, EXT4_SUPER_MAGIC /* ext2, ext3 and ext4 */, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
};

} // namespace

namespace talvek::vfs2cp {

bool close_reports_nothing(qx_vfs2cp_fs_mount* m, qx_cp_handle handle, int flags)
{
    // Nothing was written through a read-only open: its close has no error
    // to give.
    if ((flags & O_ACCMODE) == O_RDONLY)
        return true;
    qx_cp_posix_sink* posix = m->data->posix;
    if (posix == nullptr)
        return true; // flush has nothing to ask: the sink wrote through
    // The file system the member's file is on, not the member's root's: a
    // folder of a member may be another mount. The member answers from its
    // root's type for a file on the root's device, without a call.
    std::uint64_t type = 0;
    const qx_result r = posix->file_system_type(posix->context, m->volume, nullptr, handle, &type);
    return qx_succeeded(r) && std::find(std::begin(kSilentClose), std::end(kSilentClose),
                                        static_cast<__fsword_t>(type)) != std::end(kSilentClose);
}

} // namespace talvek::vfs2cp
