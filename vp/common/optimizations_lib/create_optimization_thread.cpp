// The thread the optimization server starts for a whole pool.
#include "vpopt/vpopt_optimization_thread.h"

#include <memory>

#include "vplib/vp_client.h"
#include "vpopt_log.h"

namespace VP_OPT {

// Turns a pool handle into a thread object that is created but not yet running. Both pool look-ups
// come before the object is built, so a pool that cannot answer ends in a null return with nothing
// to undo. Each failure is logged here, and the caller only has to test for null.
OptimizationThread* CreateOptimizationThreadForPool(wxThreadKind kind, VP_POOL_HANDLE pool,
                                                    OptimizationServer* server)
{
    unsigned strategy = 0;
    if (!VP::svc_GetPoolStrategy(pool, strategy)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the strategy of pool %p", static_cast<void*>(pool));
        return nullptr;
    }
    wxString mountPoint;
    if (!VP::svc_GetPoolMountPoint(pool, mountPoint)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the mount point of pool %p", static_cast<void*>(pool));
        return nullptr;
    }
    auto thread = std::make_unique<OptimizationThread>(kind, pool, mountPoint, nullptr, 0, server);
    const wxThreadError error = thread->Create();
    if (error != wxTHREAD_NO_ERROR) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create the underlying native thread, error code = %d",
                  static_cast<int>(error));
        // The unique_ptr deletes the object on this return; a thread whose Create failed never
        // runs, so it could not delete itself.
        return nullptr;
    }
    return thread.release(); // the caller runs it (a detached thread then deletes itself)
}

} // namespace VP_OPT
