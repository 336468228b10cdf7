// The optimization server's pool lookup.
#include "vplib/vp_client.h"
#include "vpopt_log.h"
#include "vpopt_server_pools.h"

namespace VP_OPT {

// A failed service call gives QX_CODE_UNEXPECTED, while a call that succeeds with a null handle
// gives QX_CODE_NOT_FOUND. pool is written only on success, so after an error the caller still
// holds its old value.
qx_result FindPoolForOptimization(const wxString& poolName, VP_POOL_HANDLE& pool)
{
    const wxScopedCharBuffer name = poolName.utf8_str();
    void* found = nullptr;
    if (!VP::svc_GetPoolByName(poolName, found)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get a handle to pool %s", name.data());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    if (found == nullptr) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to find a pool with name \"%s\"", name.data());
        return qx_error(QX_CODE_NOT_FOUND);
    }
    pool = static_cast<VP_POOL_HANDLE>(found);
    return qx_success();
}

} // namespace VP_OPT
