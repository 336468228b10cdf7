// Running an optimization inside talvekcli and waiting for it.
#include "cli_optimizations.h"
#include "cli_output.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vpopt/vpopt_optimization_thread.h"

namespace VP_CLI {

// Optimizes one pool on a joinable thread inside this process and blocks until it ends. The pool
// must exist and be mounted; either condition unmet is told on standard output and returns true,
// while a failed service call is logged and returns false. Once the thread object exists, every
// path goes through the shared ending, which disposes of it, refreshes the UI and returns done,
// true only for a run that finished without error.
bool ExecuteSynchronousOptimization(const wxString& poolName)
{
    const std::string name = utf8(poolName);
    void* found = nullptr;
    unsigned result = 0;
    if (!FindPoolByName(poolName, found, result)) {
        // FindPoolByName gives false both for an unknown name and for a failed lookup; only the
        // result code tells them apart.
        if (!qx_is_code(result, QX_CODE_NOT_FOUND))
            return false;
        Print(stdout, "Cannot start optimization of pool \"%s\":\n- No pool with such name exists\n",
              name.c_str());
        return true;
    }
    unsigned long long total = 0, used = 0;
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(found, &total, &used, &status)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if pool %s is mounted", name.c_str());
        return false;
    }
    if (status != VP_POOL_MOUNTED) {
        Print(stdout, "Cannot start optimization of pool \"%s\":\n- The pool is not mounted\n", name.c_str());
        return true;
    }
    const auto pool = static_cast<VP_POOL_HANDLE>(found);
    std::unique_ptr<VP_OPT::OptimizationThread> thread(
        VP_OPT::CreateOptimizationThreadForPool(wxTHREAD_JOINABLE, pool, nullptr));
    if (thread == nullptr) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create optimization thread object for pool %p",
                static_cast<void*>(pool));
        return false;
    }
    bool done = false;
    bool ran = false;
    // Both checks ask the created thread object, so they come after its creation but before Run; a
    // refusal leaves ran false.
    if (thread->IsBeingOptimized()) {
        Print(stderr, "Cannot start optimization of pool \"%s\":\n- The pool is already being optimized\n",
              name.c_str());
    } else if (thread->IsBeingReleased()) {
        Print(stderr,
              "Cannot start optimization of pool \"%s\":\n- A member release operation is currently in "
              "progress\n",
              name.c_str());
    } else if (const wxThreadError error = thread->Run(); error != wxTHREAD_NO_ERROR) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to run the optimization thread, error code = %d",
                static_cast<int>(error));
    } else {
        // Set as soon as Run succeeds, whatever the exit code, because it decides how the thread
        // object is disposed of below.
        ran = true;
        VP::SendRefreshUICommand(true);
        Print(stdout, "Starting optimization of pool \"%s\"\n", name.c_str());
        const wxThread::ExitCode code = thread->Wait();
        // A null exit code means success; any other value is logged as a pointer and leaves done
        // false.
        if (code != nullptr) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Optimization thread returned an error: %p",
                    static_cast<void*>(code));
        } else {
            Print(stdout, "Optimization of pool \"%s\" completed\n", name.c_str());
            done = true;
        }
    }
    if (ran)
        thread.reset();
    else
        // A created thread that never ran ends and deletes itself once told to.
        thread.release()->Delete();
    // Sent after a refusal or a failed run too, once the thread object has been dealt with.
    RefreshUI();
    return done;
}

} // namespace VP_CLI
