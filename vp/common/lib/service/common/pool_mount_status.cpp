// A pool's mount status as the pool file system reports it.
#include <atomic>

#include "qx/qx_log.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_service_contract.h" // pool status

namespace talvek::service {

namespace {
// Answers whether a pool is mounted by asking through a replaceable query function, which keeps
// this code independent of the kernel-call client. A pool handle is first turned into its GUID,
// and both forms then share one path that turns a failed query into "not mounted".
std::atomic<PoolStatusQuery> g_status_query{nullptr};
}

void set_pool_status_query(PoolStatusQuery query)
{
    g_status_query = query;
}

qx_result pool_mount_status(VP_POOL_HANDLE pool, std::uint32_t* status)
{
    QXGUID guid{};
    qx_result r = vpd_GetPoolGUID(pool, &guid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the guid of pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        // The status is not written on this path, so callers must check the result before reading
        // it.
        return r;
    }
    return pool_mount_status(guid, status);
}

qx_result pool_mount_status(const QXGUID& pool, std::uint32_t* status)
{
    const PoolStatusQuery query = g_status_query.load();
    const qx_result r = query != nullptr ? query(pool, status) : qx_error(QX_CODE_NOT_IMPLEMENTED);
    if (qx_failed(r)) {
        *status = VP_POOL_NOT_MOUNTED;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get pool status Result is %_r (%_z)", &r, &r);
    }
    return r;
}

bool kova_not_reachable(qx_result r)
{
    // The result's space tells the cases apart: failures in the errno space count as unreachable,
    // others as an answer.
    return qx_failed(r) && qx_result_space_of(r) == QX_SPACE_ERRNO;
}

} // namespace talvek::service
