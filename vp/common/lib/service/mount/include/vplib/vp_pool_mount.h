// Mounting and unmounting a pool. The service half (checks, user-log lines,
// the automount preference) calls the platform half: a placeholder disk in
// kovabd, mount(8) of that disk, which runs mount.kova, which asks the
// service to mount the pool file system over the mount point (the second
// step). Also remounting a mounted pool with a new descriptor, the pool of a
// disk, the call-backs of volume monitoring and the pool paths.
//
// Every mount, unmount and remount of a pool holds that pool's mount lock
// (by GUID); the second step runs under the first step's hold. Lock order:
// pool mount, busy list, share polling, store. No store lock is held across
// mount(8), a remount or umount2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_handles.h"
#include "vplib/vp_service_contract.h" // mount and unmount flags, members' availability

// ---- The service half ----
qx_result vp_impl_MountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
qx_result vp_impl_MountPoolInternal(VP_POOL_HANDLE pool, const qx_char* device_path,
                                    const qx_char* mount_point, std::uint32_t flags);
qx_result vp_impl_UmountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
qx_result vp_impl_GetPoolByBSDName(const qx_char* bsd_name, VP_POOL_HANDLE* pool);
// The members' availability (VP_MEMBERS_*); false when it could not be told.
bool vp_GetPoolMembersAvailability(void* context, VP_POOL_HANDLE pool, std::uint32_t* availability);
// The members that another pool has taken since (disowned).
qx_result vp_impl_CheckPoolMembersOwners(void* context, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE_LIST* members);
qx_result vp_GetPoolStatus(const QXGUID* pool, std::uint32_t* status);
// Whether the pool should be mounted unasked: not mounted, with members of
// which some are online (or on Quellan volumes), and its automount preference
// set or mount states not preserved (automount_rule.cpp).
qx_result vp_PoolIsOkForAutomount(VP_POOL_HANDLE pool, bool* ok);

// ---- The platform half ----
qx_result vp_DoMountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
qx_result vplib_mount_pool_internal(VP_POOL_HANDLE pool, const qx_char* device_path,
                                    const qx_char* mount_point, std::uint32_t flags);
qx_result vp_DoUnmountPool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
qx_result vp_UpdatePoolPropertiesInDriver(VP_POOL_HANDLE pool, std::uint32_t force_close);
// Reaches every network member of a descriptor's member table with its
// stored credentials (a second, hidden mount that is unmounted at once).
qx_result vplib_check_network_volumes_mountable(const std::uint8_t* descriptor, std::size_t size);
// QX_CODE_UNEXPECTED when no loaded pool has the disk's GUID (the output stays).
qx_result vp_GetPoolByBSDName(const qx_char* bsd_name, VP_POOL_HANDLE* pool);
qx_result vplib_isPool(const qx_char* bsd_name);
qx_result vplib_processExternalMount(const qx_char* bsd_name);
qx_result vplib_processExternalUnmount(const qx_char* bsd_name);
// "<root>/Volumes/<name>" (the suggested path), allocated.
qx_result vplib_get_pool_mount_path(VP_POOL_HANDLE pool, qx_char** path);
// "/dev/<bsd name>" of the pool's disk; QX_CODE_BUFFER_TOO_SMALL when it does not fit.
qx_result vplib_get_pool_device_path(const QXGUID* pool, qx_char* buffer, std::size_t size);
// A new empty folder for `name` under <root>/Volumes (suffixes -1 .. -99), allocated.
qx_result vplib_create_empty_mount_dir(const qx_char* name, qx_char** path);

// Pools whose kova ended: their dead fuse.kova mounts (ENOTCONN) are
// detached, their disks destroyed and their members shown, with one
// user-log line each, once kova answers again; then every such pool the
// automount rules admit is mounted again. A mount that fails is tried again
// on later calls (after 1, 2, 4 ... at most 30 s, for 3 minutes; a kova that
// ends during a try begins it again) until it holds or the pool is
// dismounted. `at_start` (the service's start) also reads the mount point of
// each pool kova serves back into the store. A kova that has not answered
// for 10 s is not coming back by itself: the user log says so once, with how
// to start it. Success QX_CODE_NOT_FOUND when nothing was to be done,
// QX_CODE_REMOTE_DOWN while kova does not answer; else the last try's result.
qx_result vp_RecoverPoolMounts(bool at_start);

namespace talvek::service {
// How the first step runs mount(8) for a disk (tests stand their own in;
// null restores the real runner). `note` gets a line for the log when the
// helper's status means nothing known.
struct PoolDiskMountRequest {
    std::string bsd_name;
    std::string mount_point;
    bool force = false;
};
using PoolDiskMountRunner = qx_result (*)(const PoolDiskMountRequest& request, std::string* note);
void set_pool_disk_mount_runner(PoolDiskMountRunner runner);
// mount(8)'s time limit (90 s); tests shorten it.
void set_pool_disk_mount_limit(std::chrono::milliseconds limit);
// The mount(8) program the real runner starts ("/usr/bin/mount").
void set_pool_disk_mount_program(const char* path);
} // namespace talvek::service
