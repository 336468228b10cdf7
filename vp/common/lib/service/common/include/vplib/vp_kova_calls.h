// The service's kernel calls to the pool file system (talvek_fs.lpc, served
// by kova): pool status, a member's disk-full record, revalidating handles,
// and locking, unlocking and notifying a file by its path under a pool's
// mount point. Each call answers the kernel call's result; outputs are
// written only when it is not a failure.
#pragma once

#include <cstdint>
#include <vector>

#include "kova/kova_call_blocks.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"

// The one module the service calls: 100, the pool file system ("fs").
inline constexpr std::uint32_t VP_LPC_MODULE_KOVA = 100;

// Resolves talvek_fs.lpc (QX_CODE_INVALID_ARGUMENT when kova is not serving it), starts the
// placeholder-disk client, and installs the pool status query the pool
// statistics use.
qx_result vp_SYSCTL_Initialize();
// Always success.
qx_result vp_SYSCTL_Uninitialize();
// Module 100 only; any other number is QX_CODE_DOES_NOT_EXIST without a lookup.
qx_result vp_lpc_module_map_id(std::uint32_t module, int mib[2]);

qx_result vp_SYSCTL_GetPoolStatus(const QXGUID* pool, std::uint32_t* status);
// All ones when the member had no disk-full event since the last call.
qx_result vp_SYSCTL_GetAndResetVolumeDiskFullStatus(const QXGUID* pool, const QXGUID* member,
                                                    std::uint64_t* value);
qx_result vp_SYSCTL_RevalidateFileHandle(const qx_char* path, const QXGUID* guid);
qx_result vp_SYSCTL_FileObjectLock(const qx_char* path);
qx_result vp_SYSCTL_FileObjectUnlock(const qx_char* path);
qx_result vp_SYSCTL_FileObjectNotify(const qx_char* path, std::int32_t event);

namespace talvek::service {
// How a pool's mount status is asked of the pool file system
// (vp_SYSCTL_Initialize installs vp_SYSCTL_GetPoolStatus). Until then the file
// system counts as unreachable (QX_CODE_NOT_IMPLEMENTED), which the
// statistics report as not mounted.
using PoolStatusQuery = qx_result (*)(const QXGUID& pool, std::uint32_t* status);
void set_pool_status_query(PoolStatusQuery query);
// The pool's mount status (VP_POOL_*) through that query; when the query
// fails the status is VP_POOL_NOT_MOUNTED and the failure is answered. A
// failure is logged.
qx_result pool_mount_status(VP_POOL_HANDLE pool, std::uint32_t* status);
// The same for a pool whose GUID is already read.
qx_result pool_mount_status(const QXGUID& pool, std::uint32_t* status);
// Whether a kernel call failed without reaching kova (its node is gone, or
// refuses or drops the connection), rather than with kova's own answer:
// whether a pool is mounted is then unknown to kova's callers, and no pool
// serves.
bool kova_not_reachable(qx_result r);

// The argument block of a call with a path (functions 6 to 9), as it is sent:
// the fixed fields, then the path's byte length with its NUL, the path and
// its NUL. QX_CODE_INVALID_ARGUMENT for a null path or a path whose length does not fit a u32.
qx_result kova_path_block(std::uint32_t function, const qx_char* path, const QXGUID* guid, std::int32_t event,
                          std::vector<std::uint8_t>* out);
} // namespace talvek::service
