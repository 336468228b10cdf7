// Finding and walking pools through the service.
#include "cli_pools.h"

#include "cli_output.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"

namespace VP_CLI {

bool FindPoolByName(const wxString& name, void*& pool, unsigned& result)
{
    pool = nullptr;
    if (!VP::svc_GetPoolByName(name, pool)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Error while trying to get a handle to pool %s",
                utf8(name).c_str());
        result = qx_error(QX_CODE_UNEXPECTED);
        return false;
    }
    if (pool == nullptr) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Pool with name %s does not exist", utf8(name).c_str());
        result = qx_error(QX_CODE_NOT_FOUND);
        return false;
    }
    return true;
}

Walk WalkPools(const std::function<bool(void*)>& visit)
{
    void* pool = nullptr;
    for (;;) {
        if (!VP::svc_GetPool(&pool))
            return Walk::Failed;
        if (pool == nullptr)
            return Walk::Done;
        if (!visit(pool))
            return Walk::Stopped;
    }
}

bool ForEachPool(const std::function<void(void*)>& visit)
{
    if (WalkPools([&](void* pool) {
            visit(pool);
            return true;
        }) == Walk::Done)
        return true;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate the pools on this system");
    return false;
}

const char* BusySuffix(unsigned busy)
{
    if (busy == VP_POOL_BUSY_OPTIMIZING)
        return " (optimizing)";
    if (busy == VP_POOL_BUSY_RELEASING_MEMBER)
        return " (releasing member)";
    return "";
}

void RefreshUI()
{
    (void)VP::SendRefreshUICommand(false);
}

} // namespace VP_CLI
