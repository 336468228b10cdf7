// Volume notification: a handler thread watches the mount table and turns
// mounts, unmounts and moved mounts into the service's volume reactions
// (vp_OnVolumeAppear, vp_OnVolumeDisappear); pool disks go to the host's
// call-backs, each on a thread of its own. The ignore list silences the
// events the service's own mounts and member remounts cause.
//
// There is no unmount or eject approval on Linux: members of mounted pools
// stay busy because kova holds their roots, so a plain umount meets EBUSY.
#pragma once

#include <string>
#include <utility>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

// (BSD name) -> result; the is-pool call-back answers QX_CODE_YES for a pool disk.
using vp_volume_notify_callback = qx_result (*)(const qx_char* bsd_name);

// QX_CODE_INVALID_ARGUMENT when already started, QX_CODE_IO_ERROR when the mount table cannot be opened.
qx_result vp_volume_notify_init(vp_volume_notify_callback is_pool, vp_volume_notify_callback pool_mounted,
                                vp_volume_notify_callback pool_unmounted);
// Waits for the handler thread and the call-back threads; the ignore list
// keeps its entries.
void vp_volume_notify_uninit();
// A BSD name (a leading "/dev/" is dropped) or a mount path.
void vp_volume_notify_ignore_volume(const qx_char* name);
void vp_volume_notify_stop_ignoring_volume(const qx_char* name);

namespace talvek::service {
// The mount table the handler thread watches (tests name a file that cannot
// be opened); null restores /proc/self/mountinfo.
void set_mount_table_path(const char* path);
// Readings of the table the handler has begun since the start (the baseline
// not counted), and a wait until `readings` of them are done. A test that
// counts the begun ones, changes a mount and waits for one more done knows
// the change was handled.
unsigned volume_notify_readings();
bool volume_notify_wait_readings(unsigned readings, unsigned timeout_ms);
} // namespace talvek::service

namespace talvek::service {
// Where the handler sends volumes that are not pool disks: the service's
// start-up sets vp_OnVolumeAppear and vp_OnVolumeDisappear (connect_rooms),
// tests their own; with none such a volume is only logged.
using VolumeReaction = qx_result (*)(const qx_char* mount_path);
void set_volume_reactions(VolumeReaction appear, VolumeReaction disappear);
} // namespace talvek::service

namespace talvek::service {
// A name on the ignore list for the life of the guard, so that the mounts and
// unmounts the service makes itself are not taken for outside news. An empty
// name ignores nothing.
class IgnoredVolume {
  public:
    explicit IgnoredVolume(std::string name) : name_(std::move(name))
    {
        if (!name_.empty())
            vp_volume_notify_ignore_volume(name_.c_str());
    }
    ~IgnoredVolume()
    {
        if (!name_.empty())
            vp_volume_notify_stop_ignoring_volume(name_.c_str());
    }
    IgnoredVolume(const IgnoredVolume&) = delete;
    IgnoredVolume& operator=(const IgnoredVolume&) = delete;

  private:
    std::string name_;
};
} // namespace talvek::service
