// The pool descriptor the service hands to the pool file system for a mount
// or remount, built from a loaded pool (layout: vpcore/vpcore_descriptor.h).
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"

// A new descriptor (qx_memory_allocate; the caller frees it), holding only
// the members that are online. Its size counts every member of the pool.
qx_result vp_GetPoolTableFromPoolDef(void* context, VP_POOL_HANDLE pool, std::uint8_t** table);
namespace talvek::service {
struct PoolFacts;
// The descriptor of the pool as `facts` (read with members and their
// statuses) saw it, built the same way; the members' records are read under
// the store's lock.
qx_result pool_descriptor_of(const PoolFacts& facts, std::uint8_t** table);
} // namespace talvek::service

// 320, plus 8 x (N - 1) for N >= 2, plus 300 + affinity length per member.
qx_result vp_CalculateRequiredPoolTableSize(VP_POOL_HANDLE pool, std::uint64_t* size);
// Offset of the first member record from the member table's start.
std::uint64_t vp_GetOffsetOfFirstNativeVolumeInVolumeTable(const std::uint8_t* descriptor);

// The file-system type of a pool, and the other platform's mount(2) flags
// callers pass: a remount, and read-only.
inline constexpr const char* VP_POOL_FS_TYPE = "kova";
inline constexpr std::uint32_t VP_MOUNT_UPDATE = 0x10000;
inline constexpr std::uint32_t VP_MOUNT_RDONLY = 0x1;
// Mounts (or with VP_MOUNT_UPDATE remounts) the pool `pool` of descriptor
// `descriptor` at `mount_point` through the pool file system's control
// socket; `source` (the placeholder disk's device path) may be null. A
// missing mount point is made (0755). Answers as mount(2) would: the errno
// in code space 1 (ENODEV for a type other than "kova").
qx_result qx_fs_mount(const qx_char* type, const qx_char* source, const qx_char* mount_point,
                      std::uint32_t flags, const QXGUID* pool, std::uint32_t descriptor_size,
                      const std::uint8_t* descriptor);

// The other platform's unmount(2) flag for a forced unmount; it never reaches
// a Linux call.
inline constexpr std::uint32_t VP_UNMOUNT_FORCE = 0x80000;
// umount2 without following a link at the mount point; VP_UNMOUNT_FORCE
// detaches a busy mount. A busy mount point otherwise answers QX_CODE_BUSY:
// at once when a lasting holder is seen (platform/mount_holders.h), else
// after it was tried again for a while.
qx_result qx_fs_unmount(const qx_char* mount_point, std::uint32_t flags);
// The pauses busy unmounts of this process took before trying again.
std::uint64_t qx_fs_unmount_busy_waits();
