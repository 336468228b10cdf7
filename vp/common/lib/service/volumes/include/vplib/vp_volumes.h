// Mounted volumes: what kind each is, whether it may join a pool, and the
// volumes table the service hands to clients (layout in vp_volumes_table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mountinfo.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volumes_table.h"

// The mount record of a volume: its mount-table entry plus statvfs.
inline constexpr std::uint32_t VP_MNT_RDONLY = 0x1;
inline constexpr std::uint32_t VP_MNT_ROOTFS = 0x4000;
struct vp_statfs {
    talvek::MountEntry mount;
    std::uint32_t f_bsize = 0; // statvfs f_frsize
    std::uint64_t f_blocks = 0;
    std::uint32_t f_flags = 0; // VP_MNT_*
};

// Volume selection flags.
inline constexpr std::uint32_t VP_SELECT_LOCAL = 1;
inline constexpr std::uint32_t VP_SELECT_ROOT = 4;
inline constexpr std::uint32_t VP_SELECT_SHARES = 8;
inline constexpr std::uint32_t VP_SELECT_POOLS = 16;
inline constexpr std::uint32_t VP_SELECT_SERVICE = VP_SELECT_LOCAL | 2 | VP_SELECT_SHARES; // 11

// The record of the mount holding `path` (statvfs is bounded for network
// shares, see vp_statfs_mount). An errno result on failure.
qx_result vp_statfs_path(const qx_char* path, vp_statfs* record);
// Fills the statvfs half of `record` for its mount entry. A network share
// whose statvfs does not answer within the time limit fails with QX_CODE_TIMEOUT.
qx_result vp_statfs_mount(vp_statfs* record);

std::uint32_t vp_get_volume_type(const vp_statfs& record);
bool vp_is_quellan_volume(const vp_statfs& record);
bool vp_is_volume_ok(const vp_statfs& record, std::uint32_t flags);
bool vp_is_network_share(const vp_statfs& record);

// The file-system label (FS_IOC_GETFSLABEL), else the mount point's last
// component.
qx_result vp_get_volume_displayed_name(const qx_char* mount_path, qx_char* buffer, std::size_t size);

qx_result qx_vp_GetVolumeInfo(void* context, const qx_char* mount_path, QX_VP_VOLUME_INFO* info);
qx_result qx_vp_EnumVolumes(void* context, QX_VP_VOLUMES_INFO_TABLE** table, std::uint32_t flags);
// The table from a given mount list (the real one is read by
// qx_vp_EnumVolumes); mounts with a bound root or covered by a later mount
// are left out.
qx_result vp_enum_volumes_of(const std::vector<talvek::MountEntry>& mounts, QX_VP_VOLUMES_INFO_TABLE** table,
                             std::uint32_t flags);
qx_result vp_GetMemberClusterSize(VP_MEMBER_HANDLE member, std::uint32_t* cluster_size);

namespace talvek::service {
// How long a network share's statvfs may take before the share is left out.
void set_share_statvfs_limit_ms(std::uint32_t milliseconds);
// Tests stand a hanging statvfs in for the real one (null restores it).
using StatvfsFunction = int (*)(const char* path, struct statvfs* out);
void set_statvfs_function(StatvfsFunction function);
// statvfs through the function above (every size the service reports).
int statvfs_of(const char* path, struct statvfs* out);
} // namespace talvek::service
