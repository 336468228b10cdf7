// Service operations answered by the volumes table, the stored credentials
// and the busy list, and the service-dependency operations this platform
// does not offer.
#include "qx/qx_log.h"
#include "vplib/vp_busy_list.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_stored_credentials.h"
#include "vplib/vp_volume_environment.h"
#include "vplib/vp_volumes.h"

// Answers service calls by handing their arguments to the volumes, credentials and busy-list
// functions and returning those results as they are. An unnamed `void*` context parameter is
// dropped on the way. The service-dependency operations do no work and fail with
// QX_CODE_NOT_IMPLEMENTED, so a caller can tell them from an operation that ran and went wrong.
qx_result vp_impl_GetMemberClusterSize(VP_MEMBER_HANDLE member, std::uint32_t* cluster_size)
{
    return vp_GetMemberClusterSize(member, cluster_size);
}

qx_result vp_impl_ApplyCredentialsChange(void*, const qx_char* share_path, const qx_char* old_user_name,
                                         const qx_char* old_password, const qx_char* new_user_name,
                                         const qx_char* new_password)
{
    return vp_ApplyCredentialsChange(share_path, old_user_name, old_password, new_user_name, new_password);
}

qx_result vp_impl_PoolBusyListAdd(VP_POOL_HANDLE pool, std::uint32_t status)
{
    return vp_PoolBusyListAdd(pool, status);
}

qx_result vp_impl_PoolBusyListHeartbeat(VP_POOL_HANDLE pool)
{
    return vp_PoolBusyListHeartbeat(pool);
}

qx_result vp_impl_PoolBusyListQuery(VP_POOL_HANDLE pool, std::uint32_t* status)
{
    return vp_PoolBusyListQuery(pool, status);
}

qx_result vp_impl_PoolBusyListRemove(VP_POOL_HANDLE pool)
{
    return vp_PoolBusyListRemove(pool);
}

qx_result vp_impl_PoolBusyListClear()
{
    // The clear call yields no result that is used here, so the caller is told success.
    vp_PoolBusyListClear();
    return qx_success();
}

qx_result vp_impl_GetServiceDependencies(VP_SERVICE_DEPENDENCY*)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result vp_impl_UpdateDependenciesForService(const qx_char*, std::int32_t)
{
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result vp_PathIsANetworkVolumeWx(const wxString& path)
{
    // The byte string is a temporary that lives until the end of this statement, so the pointer is
    // valid just for the length of the call.
    return vp_PathIsANetworkVolume(VP::BytesFromPath(path).c_str());
}
