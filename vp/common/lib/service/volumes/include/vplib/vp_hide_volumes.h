// Hiding member volumes from the desktop while their pool is mounted, and
// showing them again. A local volume is hidden twice over: the user option
// "x-gvfs-hide" on its entry of the userspace mount table (utab), and the
// hidden bit of its root folder's file flags. The kernel mount is untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_volumes.h"

// The remount flag asking for a hidden mount.
inline constexpr std::uint32_t VP_MNT_DONTBROWSE = 0x100000;
// The user option that hides a mount.
inline constexpr const char* VP_HIDE_OPTION = "x-gvfs-hide";

// Hides (non-zero) or shows every member of a pool descriptor of `size`
// bytes, in table order; at the first failure the members before it are
// brought back and that failure is returned. Share polling is suspended
// meanwhile, so the caller must not hold the store's lock.
qx_result vplib_hide_show_volumes(const std::uint8_t* descriptor, std::size_t size, int hide, int force);
qx_result vplib_hide_show_volume(const QXGUID* member, const qx_char* mount_path, int hide, int force);
qx_result vplib_hide_volume_using_dontbrowse_flag(const qx_char* mount_path, int force);
qx_result vplib_show_volume_using_dontbrowse_flag(const qx_char* mount_path, int force);
// Rewrites the mount's utab entry with "x-gvfs-hide" added (VP_MNT_DONTBROWSE
// in `mount_flags`) or removed, keeping its other user options; an entry left
// without user options is dropped. `force` has no meaning here.
qx_result vplib_remount_volume(const vp_statfs* record, const qx_char* mount_path, int force,
                               std::uint32_t mount_flags);
// 0 when the folder exists or was made (mode 0111), else the errno.
int vplib_create_dir_if_not_exists(const qx_char* path);
qx_result vplib_hide_show_quellan_volume(const qx_char* mount_path, int hide, int force);

namespace talvek::service {
// Whether the merged mount table (kernel plus utab) lists "x-gvfs-hide" among
// the user options of the mount at `mount_point`.
bool mount_has_hide_option(const char* mount_point);

// How a member table suspends and resumes share polling: the polling
// thread's TempDisable and TempEnable unless tests set their own.
struct HideVolumeHooks {
    void (*polling_temp_disable)() = nullptr;
    void (*polling_temp_enable)() = nullptr;
};
void set_hide_volume_hooks(const HideVolumeHooks& hooks);
} // namespace talvek::service
