// Creating and removing pools, adding and removing members, and the volumes
// that may join a pool.
#include <atomic>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_lifecycle.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_product.h"
#include "vplib/vp_volume_environment.h"
#include "vplib/vp_volumes.h"

namespace {
std::atomic<talvek::service::VolumeEnumerator> g_enumerator{nullptr};
} // namespace

namespace talvek::service {
void set_volume_enumerator(VolumeEnumerator enumerate)
{
    g_enumerator.store(enumerate);
}
} // namespace talvek::service

// Every enumeration of this file and the scan go through here.
qx_result vp_lifecycle_enum_volumes(void* context, QX_VP_VOLUMES_INFO_TABLE** table)
{
    const talvek::service::VolumeEnumerator enumerate = g_enumerator.load();
    if (enumerate != nullptr)
        return enumerate(context, table, VP_SELECT_SERVICE);
    return qx_vp_EnumVolumes(context, table, VP_SELECT_SERVICE);
}

qx_result vp_impl_RemovePool(void* context, VP_POOL_HANDLE* pool)
{
    if (pool == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "NULL passed as the address of the pool handle");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::uint32_t status = VP_POOL_NOT_MOUNTED;
    qx_result r = vp_impl_GetPoolStats(context, *pool, nullptr, nullptr, &status);
    // Without a pool file-system client (34) no pool can be mounted.
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_NOT_IMPLEMENTED)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the mount status of pool %p Result is %_r (%_z)", static_cast<void*>(*pool), &r,
               &r);
        // kova did not answer (its node is gone or refuses): whether the pool
        // is mounted is unknown, so nothing is removed.
        if (talvek::service::kova_not_reachable(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "The pool file system (kova) is not reachable; pool %p is kept",
                   static_cast<void*>(*pool));
            return qx_error(QX_CODE_REMOTE_DOWN);
        }
        return r;
    }
    if (status == VP_POOL_MOUNTED) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Removed pool %p is mounted, aborting operation",
               static_cast<void*>(*pool));
        return qx_error(QX_CODE_POOL_IS_MOUNTED);
    }
    QXGUID guid{};
    if (qx_succeeded(vpd_GetPoolGUID(*pool, &guid)))
        (void)qx_lpc_vp_bd_destroy_disk(&guid); // most pools have no disk while unmounted
    return vpd_RemovePool(pool, true);
}

qx_result vp_impl_ReadVPD(const qx_char* path)
{
    return vpd_ReadVPD(path, nullptr);
}

qx_result vp_impl_AddVolumeToPool(void*, VP_POOL_HANDLE pool, const qx_char* mount_path, std::uint32_t type,
                                  VP_MEMBER_HANDLE* member)
{
    if (type == 0) {
        const qx_result network = vp_PathIsANetworkVolume(mount_path);
        type = qx_is_code(network, QX_CODE_YES) ? VP_MEMBER_TYPE_NETWORK : VP_MEMBER_TYPE_LOCAL;
    }
    const qx_result r = vpd_AddVolumeToPool(pool, mount_path, nullptr, type, member);
    if (qx_failed(r))
        return r;
    // Whoever adds the member (talvekcli, a script), it starts with the
    // limits the pool editor gives: with 0 an optimization finds no room on it.
    const VP::MemberLimits limits = VP::GetDefaultLimitsForNewMember();
    qx_result set = vpd_SetMemberSoftLimit(*member, limits.soft);
    if (qx_succeeded(set))
        set = vpd_SetMemberOptimizationLimit(*member, limits.optimization);
    if (qx_failed(set))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to set the default limits of the new member %p Result is %_r (%_z)",
               static_cast<void*>(*member), &set, &set);
    return r;
}

qx_result vp_impl_AddMissingVolumeToPool(VP_POOL_HANDLE pool, const QXGUID* volume, std::uint32_t type,
                                         VP_MEMBER_HANDLE* member)
{
    return vpd_AddVolumeToPool(pool, nullptr, volume, type, member);
}

qx_result vp_impl_RemoveMemberFromPool(void*, VP_MEMBER_HANDLE* member, std::int32_t clear)
{
    return vpd_RemoveMemberFromPool(member, clear);
}

qx_result vp_impl_GetPoolableVolumes(void* context, QX_VP_VOLUMES_INFO_TABLE** table)
{
    qx_result r = vp_lifecycle_enum_volumes(context, table);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to enum volumes Result is %_r (%_z)", &r, &r);
        return r;
    }
    for (std::uint32_t i = 0; i < (*table)->count; ++i)
        (*table)->entries[i].may_be_pooled = 1;
    return r;
}
