// Creating, loading, scanning, importing and removing pools and members, and
// removing every file of the product. The call context is only passed on.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volumes_table.h"

// QX_CODE_POOL_IS_MOUNTED for a mounted pool, QX_CODE_REMOTE_DOWN when kova does not answer the pool status
// (the pool and its file are kept); on success the handle is null.
qx_result vp_impl_RemovePool(void* context, VP_POOL_HANDLE* pool);
qx_result vp_impl_ReadVPDs();
qx_result vp_impl_Scan(void* context);
qx_result vp_impl_ReloadAllPools(void* context);
qx_result vp_impl_ReadVPD(const qx_char* path);
qx_result vp_impl_ImportVPD(const qx_char* path, void* context);
// Type 0: 2 for a network share, else 1.
qx_result vp_impl_AddVolumeToPool(void* context, VP_POOL_HANDLE pool, const qx_char* mount_path,
                                  std::uint32_t type, VP_MEMBER_HANDLE* member);
qx_result vp_impl_AddMissingVolumeToPool(VP_POOL_HANDLE pool, const QXGUID* volume, std::uint32_t type,
                                         VP_MEMBER_HANDLE* member);
qx_result vp_impl_RemoveMemberFromPool(void* context, VP_MEMBER_HANDLE* member, std::int32_t clear);
qx_result vp_impl_GetPoolableVolumes(void* context, QX_VP_VOLUMES_INFO_TABLE** table);
qx_result vp_hlp_RemovePoolDefinitions(void* context);
qx_result vp_impl_RemoveTalvekFiles(void* context);

namespace talvek::service {
// Operations of other parts of the service, reached through these seams
// until they are installed. Without an unmount every pool counts as not
// mounted (189).
using PoolUnmount = qx_result (*)(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
void set_pool_unmount(PoolUnmount unmount);
// Unmounts through that function (189 without one).
qx_result pool_unmount(void* context, VP_POOL_HANDLE pool, std::uint32_t flags);
// One pass of connecting and binding the share members (empty map and set)
// after an import: vp_TryToMakeNetworkMembersAvailable under the store's
// lock unless tests set their own (null restores it).
using NetworkReconnectPass = qx_result (*)();
void set_network_reconnect_pass(NetworkReconnectPass pass);
// Which mount list the enumerations read (tests stand a fixture in; null
// restores the real one).
using VolumeEnumerator = qx_result (*)(void* context, QX_VP_VOLUMES_INFO_TABLE** table, std::uint32_t flags);
void set_volume_enumerator(VolumeEnumerator enumerate);
// Deletes a folder tree without following links or entering another file
// system; files it cannot delete are logged. False when anything is left.
bool delete_tree(const char* folder);
} // namespace talvek::service
