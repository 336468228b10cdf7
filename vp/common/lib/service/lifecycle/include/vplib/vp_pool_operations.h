// The service's pool and member operations with logic of their own:
// statistics, names, renaming, the global-setting setters, the suggested
// path and the copy of a pool definition into the store's folder.
// The call context is only passed on; the service's own threads pass null.
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_service_contract.h" // member and pool status
#include "vplib/vp_store.h"

// Every output may be null. Totals from statvfs (f_frsize x f_blocks), used =
// total - f_frsize x f_bavail. QX_CODE_UNEXPECTED when the members' totals are below
// their used bytes.
qx_result vp_impl_GetPoolStats(void* context, VP_POOL_HANDLE pool, std::uint64_t* total, std::uint64_t* used,
                               std::uint32_t* mount_status);
// The same as callers of the service are answered: while the pool file
// system does not answer (stopped, or not started again after its crashes)
// no pool is mounted, and the mount status says so (VP_POOL_NOT_MOUNTED,
// success) instead of failing every list of the pools. The service's own
// steps ask vp_impl_GetPoolStats, which fails then: for them whether a pool
// is mounted is not known.
qx_result vp_impl_GetPoolStatsAsShown(void* context, VP_POOL_HANDLE pool, std::uint64_t* total,
                                      std::uint64_t* used, std::uint32_t* mount_status);
qx_result vp_impl_GetMemberStats(void* context, VP_MEMBER_HANDLE member, std::uint64_t* total,
                                 std::uint64_t* used, std::uint32_t* status);
// The volume's displayed name, "Offline", the member pool's name or "N/A Pool".
qx_result vp_impl_GetMemberName(void* context, VP_MEMBER_HANDLE member, qx_char** name);
// QX_CODE_POOL_NAME_EXISTS when another loaded pool has that name.
qx_result vp_impl_SetPoolName(VP_POOL_HANDLE pool, const qx_char* name);
// A network share's mount path is stored as the share's URL.
qx_result vp_impl_SetMemberSuggestedPath(VP_MEMBER_HANDLE member, const qx_char* path);
// Copies a pool definition into the pool-definitions folder: the destination
// must be a ".vpd" directly in that folder, the source a regular file; no
// link is followed at either end; an existing destination is replaced only
// with `overwrite` non-zero. Anything else is QX_CODE_INVALID_ARGUMENT.
qx_result vp_impl_CopyFile(const qx_char* source, const qx_char* destination, std::uint32_t overwrite);

qx_result vp_impl_SetRenameAllAmbiguousFilesSetting(std::int32_t value);
qx_result vp_impl_SetDeleteAllAmbiguousFilesSetting(std::int32_t value);
qx_result vp_impl_SetPreserveMountStateSetting(std::int32_t value);
qx_result vp_impl_SetHidePoolMembersOnMountSetting(std::int32_t value);
qx_result vp_impl_SetDisplayOptimizationAnalysisSetting(std::int32_t value);
qx_result vp_impl_SetAmbiguityResolutionSetting(std::uint32_t value);

// Hides or shows the volume at `mount_path` (vplib_hide_show_volume, not
// forced) under the member's GUID, or a fresh one when `member` is null;
// hiding without a member needs a non-zero volume type. QX_CODE_INVALID_ARGUMENT without a path.
qx_result vp_impl_HideVolume(void* context, const qx_char* mount_path, VP_MEMBER_HANDLE member,
                             std::uint32_t volume_type);
qx_result vp_impl_ShowVolume(void* context, const qx_char* mount_path, VP_MEMBER_HANDLE member,
                             std::uint32_t unused, const qx_char* unused_text);
// A mounted pool gets a new descriptor carrying `force_close` (its remount);
// a pool that is not mounted is left alone.
qx_result vp_impl_UpdatePoolPropertiesInDriver(VP_POOL_HANDLE pool, std::int32_t force_close);
// The same for every loaded pool in store order: the last pool's result.
qx_result vp_UpdatePropertiesOfAllMountedPoolsInDriver(std::int32_t force_close);
qx_result vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver(std::int32_t force_close);

namespace talvek::service {
// How a mounted pool is remounted with a new descriptor and force-close flag
// (vp_UpdatePoolPropertiesInDriver of the pool mount code, which the host
// installs); without one a mounted pool's update fails with QX_CODE_NOT_IMPLEMENTED.
using PoolPropertiesUpdate = qx_result (*)(VP_POOL_HANDLE pool, std::uint32_t force_close);
void set_pool_properties_update(PoolPropertiesUpdate update);
} // namespace talvek::service

// vp_PathIsANetworkVolume of a wx text; QX_CODE_UNEXPECTED when it cannot be converted.
qx_result vp_PathIsANetworkVolumeWx(const wxString& path);
