// The optimization thread's service calls over the client API.
#include "vpopt/vpopt_thread_services.h"

#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vpopt/vpopt_optimize_pool.h"

namespace VP_OPT {

// Like the calls below that return bool, this hands the client's result back unchanged. Nothing is
// retried or logged here, so a failure is left to the caller.
bool ClientThreadServices::GetPoolName(VP_POOL_HANDLE pool, wxString& name)
{
    return VP::svc_GetPoolName(pool, name);
}

bool ClientThreadServices::CheckPoolMembersOwners(VP_POOL_HANDLE pool, std::list<void*>& members)
{
    return VP::svc_CheckPoolMembersOwners(pool, members);
}

bool ClientThreadServices::BusyListQuery(VP_POOL_HANDLE pool, unsigned& status)
{
    return VP::svc_PoolBusyListQuery(pool, status);
}

bool ClientThreadServices::BusyListAdd(VP_POOL_HANDLE pool, unsigned status)
{
    return VP::svc_PoolBusyListAdd(pool, status);
}

// OptimizationHeartbeatThread::Tick makes this call through ThreadServices, possibly while the
// optimization thread is in another one; no member of this class is used in either.
bool ClientThreadServices::BusyListHeartbeat(VP_POOL_HANDLE pool)
{
    return VP::svc_PoolBusyListHeartbeat(pool);
}

bool ClientThreadServices::BusyListRemove(VP_POOL_HANDLE pool)
{
    return VP::svc_PoolBusyListRemove(pool);
}

void ClientThreadServices::RefreshUI()
{
    (void)VP::SendRefreshUICommand(false); // no window application is not a failure of the run
}

// Unlike its neighbours this is no svc_ call: OptimizePool runs on the calling thread, and its
// return code is passed back as it is.
OptimizeReturnCode ClientThreadServices::Optimize(OptimizationThreadBase* thread, VP_POOL_HANDLE pool,
                                                  const wxString& rootPath)
{
    return OptimizePool(thread, pool, rootPath);
}

} // namespace VP_OPT
