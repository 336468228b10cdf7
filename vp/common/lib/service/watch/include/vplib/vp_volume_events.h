// The service's own watch over its pools: the monitor thread (soft limits and
// full members in the user log), the reactions to volumes mounted and
// unmounted on the machine, automount, and mounting or unmounting every pool
// for the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"

// Made and owned by the host. The thread holds `mutex` while it runs.
struct VP_LOG_THREAD_CONTEXT {
    std::atomic<std::uint32_t>* stop = nullptr; // non-zero ends the thread
    std::mutex* mutex = nullptr;
};

// The monitor thread: one pass every 5 seconds over the online members of
// every mounted pool.
void vp_LogThreadProc(VP_LOG_THREAD_CONTEXT* context);

// Waits for the pool's members, then mounts it when it should be. The pool is
// named by its GUID and found again at every step, so a pool that is removed
// or reloaded meanwhile ends the thread.
void vp_PoolAutoMountThread(QXGUID pool);
// Ends every automount thread and waits for them (the host's stop); later
// volume events start new ones again.
void vp_StopAutoMountThreads();

qx_result vp_MountAllPools(void* context);
qx_result vp_DismountAllPools();
qx_result vp_OnVolumeAppear(const qx_char* mount_path);
qx_result vp_OnVolumeDisappear(const qx_char* mount_path);
// 173 (success) when a member is bound to the path, 11 (success) when none is.
qx_result vp_FindVolumeInPools(const qx_char* mount_path, VP_POOL_HANDLE* pool, VP_MEMBER_HANDLE* member);
qx_result vp_RemoveInaccessibleMemberPathsFromAllPools();
// Pushes a new member table to every mounted pool.
qx_result vp_UpdatePropertiesOfAllMountedPoolsInDriver();

namespace talvek::service {
// One pass of the monitor thread (the thread runs one every 5 seconds).
void monitor_pass();

// How a pool is mounted (vp_impl_MountPool of the pool mount code); without
// one a mount fails with QX_CODE_NOT_IMPLEMENTED.
using PoolMount = qx_result (*)(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
void set_pool_mount(PoolMount mount);
qx_result mount_pool(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
// Starts vp_PoolAutoMountThread for the pool; QX_CODE_INVALID_ARGUMENT while the threads are
// being stopped.
qx_result start_automount_thread(const QXGUID& pool);
// Whether every automount thread has ended within the time (tests wait on it).
bool wait_for_automount_threads(std::uint32_t timeout_ms);
// How the members' availability is asked (vp_GetPoolMembersAvailability):
// 0 every member online, 1 some, 2 none, 3 no members. Without one it is
// counted from the store's online members. False when it cannot be told.
using MembersAvailability = bool (*)(void* context, VP_POOL_HANDLE pool, std::uint32_t* availability);
void set_members_availability(MembersAvailability availability);
// How a member's disk-full value is read and reset in the pool file system
// (vp_SYSCTL_GetAndResetVolumeDiskFullStatus unless tests stand one in).
using DiskFullQuery = qx_result (*)(const QXGUID* pool, const QXGUID* member, std::uint64_t* value);
void set_disk_full_query(DiskFullQuery query);
// Milliseconds between an automount thread's polls (300) and the number of
// polls it makes at most (16667).
void set_automount_polling(std::uint32_t interval_ms, std::uint32_t polls);

// Whether `used` bytes pass `percent` of `total`: percent x total / 100 < used,
// computed without overflow.
bool soft_limit_passed(std::uint32_t percent, std::uint64_t total, std::uint64_t used);
} // namespace talvek::service
