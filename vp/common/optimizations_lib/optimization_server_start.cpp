// The optimization server's start of a run on its own detached thread.
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_service_contract.h"
#include "vpopt/vpopt_optimization_server.h"
#include "vpopt/vpopt_optimization_thread.h"
#include "vpopt_log.h"
#include "vpopt_server_pools.h"

namespace VP_OPT {

void OptimizationServer::Discard(OptimizationThread* thread)
{
    // A created thread that never ran is not deleted here: Delete lets its
    // native thread end and delete the object, whose destructor reports
    // back; until then the owner's waits count it.
    {
        std::lock_guard lock(m_lock);
        m_discarding.insert(thread);
    }
    thread->Delete();
}

qx_result OptimizationServer::StartOptimization(const wxString& poolName)
{
    if (!BeginStart()) {
        VPOPT_LOG(QX_LOG_ERROR, "The optimization host is ending; the optimization is not started");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const qx_result result = Start(poolName);
    EndStart();
    return result;
}

qx_result OptimizationServer::Start(const wxString& poolName)
{
    VP_POOL_HANDLE pool = nullptr;
    qx_result r = FindPoolForOptimization(poolName, pool);
    if (qx_failed(r))
        return r;
    unsigned long long total = 0, used = 0;
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, &total, &used, &status)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to determine if pool %p is mounted", static_cast<void*>(pool));
        return qx_error(QX_CODE_UNEXPECTED);
    }
    if (status != VP_POOL_MOUNTED) {
        VPOPT_LOG(QX_LOG_ERROR, "Pool is not mounted");
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    }
    OptimizationThread* thread = CreateOptimizationThreadForPool(wxTHREAD_DETACHED, pool, this);
    if (thread == nullptr) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create optimization thread object for pool %p",
                  static_cast<void*>(pool));
        return qx_error(QX_CODE_UNEXPECTED);
    }
    if (thread->IsBeingOptimized()) {
        VPOPT_LOG(QX_LOG_ERROR, "Pool %p is already being optimized", static_cast<void*>(pool));
        Discard(thread);
        return qx_error(QX_CODE_POOL_OPTIMIZING);
    }
    if (thread->IsBeingReleased()) {
        VPOPT_LOG(QX_LOG_ERROR, "A member of pool %p is currently being released", static_cast<void*>(pool));
        Discard(thread);
        return qx_error(QX_CODE_POOL_RELEASING);
    }
    std::uint64_t id = 0;
    {
        std::unique_lock lock(m_lock);
        id = m_nextId++;
        if (!m_optimizations.try_emplace(pool, RunningOptimization{thread, thread->GetStopRequest(), id})
                 .second) {
            // The last run of this pool has not left the map yet.
            lock.unlock();
            VPOPT_LOG(QX_LOG_ERROR, "Pool %p is already being optimized", static_cast<void*>(pool));
            Discard(thread);
            return qx_error(QX_CODE_POOL_OPTIMIZING);
        }
        m_pending = true;
    }
    const wxThreadError error = thread->Run();
    if (error != wxTHREAD_NO_ERROR) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to run the optimization thread, error code = %d",
                  static_cast<int>(error));
        Forget(pool, id);
        Discard(thread);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // From here the thread owns itself: it may already be gone.
    VP::SendRefreshUICommand(true);
    return qx_success(QX_CODE_RECHECKED);
}

} // namespace VP_OPT
