// One optimization run: the pool image, the space budgets, the plan, the
// analysis and the user's answer, the moves, the folder clean-up and the
// report, with every failure (exceptions included) turned into a code.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "qx/qx_allocation_guard.h"
#include "vplib/vp_rpc_server.h"
#include "vpopt/vpopt_folder_cleanup.h"
#include "vpopt/vpopt_move_execution.h"
#include "vpopt/vpopt_optimize_pool.h"
#include "vpopt/vpopt_reports.h"
#include "vpopt_folder_paths.h"
#include "vpopt_log.h"

// Every line of the run carries the run's own name, whichever step writes it.
#define RUN_LOG(level, ...) QX_LOG_FN(QX_LOG_CAT_VPOPTLIB, (level), "OptimizePool", __VA_ARGS__)

namespace VP_OPT {
namespace {

// Free bytes now on each row's member; a row that cannot be read keeps 0.
void RefreshFreeBytesAfter(PoolService& service, std::vector<OptimizedVolumesInfo>& rows)
{
    // A row whose mount point cannot be found is logged and skipped, so the other rows still get
    // their figure. The rows must already exist, because this step fills only FreeAfter and looks
    // each member up by the handle MemberRows stored.
    for (OptimizedVolumesInfo& row : rows) {
        std::string mount_point;
        if (!service.GetVolumeMountPoint(row.MemberHandle, mount_point)) {
            RUN_LOG(QX_LOG_ERROR, "Unable to get the name of volume %p",
                    static_cast<void*>(row.MemberHandle));
            continue;
        }
        // The total is needed only to make the call; the report rows use just the free bytes.
        std::uint64_t total = 0;
        GetDiskSpace(mount_point, total, row.FreeAfter);
    }
}

// Builds one row per member, in list order. FreeBefore is copied from the image and not asked of
// the disk again, so it is the figure the image held when planning was done. A member whose name
// cannot be read still gets a row, with its name left unset.
std::vector<OptimizedVolumesInfo> MemberRows(PoolService& service, const PoolImage& image)
{
    std::vector<OptimizedVolumesInfo> rows;
    for (const PoolMember& member : image.Members) {
        OptimizedVolumesInfo row;
        row.MemberHandle = member.MemberHandle;
        std::string name;
        if (service.GetVolumeName(member.MemberHandle, name))
            row.MemberName = WidePath(name);
        else
            RUN_LOG(QX_LOG_ERROR, "Unable to get the name of volume %p",
                    static_cast<void*>(member.MemberHandle));
        row.FreeBefore = member.FreeBytes;
        rows.push_back(row);
    }
    return rows;
}

// Steps 2 and 3: the policy of the pool, and the pool whole.
OptimizeReturnCode CheckPool(PoolService& service, VP_POOL_HANDLE pool, PolicyType& policy)
{
    // The checks need only the service and the handle, so a pool that cannot be optimized is
    // turned away before the image is built.
    std::uint32_t strategy = 0;
    if (!service.GetPoolStrategy(pool, strategy)) {
        RUN_LOG(QX_LOG_ERROR, "Unable to determine pool strategy");
        return OPT_GENERAL_ERROR;
    }
    if (!MapStrategyToPolicy(strategy, false, policy)) {
        RUN_LOG(QX_LOG_ERROR, "Unexpected pool strategy: %u", strategy);
        return OPT_GENERAL_ERROR;
    }
    // Two failures are kept apart here: a query that fails gives OPT_GENERAL_ERROR, while a query
    // that works and answers "not consistent" gives OPT_MEMBERS_MISSING.
    bool consistent = false;
    if (!service.IsPoolConsistent(pool, consistent)) {
        RUN_LOG(QX_LOG_ERROR, "Unable to determine if the optimized pool is consistent");
        return OPT_GENERAL_ERROR;
    }
    if (!consistent) {
        RUN_LOG(QX_LOG_ERROR, "Optimization cannot be performed on an inconsistent pool");
        return OPT_MEMBERS_MISSING;
    }
    return OPT_SUCCESS;
}

// Steps 6 to 8: the members' budgets and the plan on the image.
OptimizeReturnCode Plan(OptimizationThreadBase* thread, PoolImage& image, PolicyType policy,
                        FilesSizeTable& files)
{
    // The table filled here feeds both budget steps below and is handed back to Run, which passes
    // it on to OnAnalyzeCompletion.
    OptimizeReturnCode rc = GetFilesSizeOnMembers(image, files);
    if (rc != OPT_SUCCESS) {
        RUN_LOG(QX_LOG_ERROR, "Unable to get the size of all files on each member");
        return rc;
    }
    // The space check runs on the adjusted budgets, so it is skipped when the adjustment fails.
    // Both steps share rc, and the block below logs for whichever one failed.
    rc = AdjustMembersTotalOptimizationSize(image, files);
    if (rc == OPT_SUCCESS)
        rc = CheckIfOptimizedMembersHaveEnoughSpace(image, files);
    if (rc != OPT_SUCCESS) {
        if (rc == OPT_NOT_ENOUGH_SPACE)
            RUN_LOG(QX_LOG_ERROR, "Optimized members don't have enough space to perform the optimization");
        else
            RUN_LOG(QX_LOG_ERROR, "Unable to make sure the optimized members have enough space for the "
                                  "optimization");
        return rc;
    }
    // The policies read each member's Limit as its budget, so the plan has to come after the
    // budget steps.
    rc = ExecuteOptimizationOnPoolImage(thread, image, policy);
    if (rc != OPT_SUCCESS)
        RUN_LOG(QX_LOG_ERROR, "Unable to perform the optimization on the virtual pool image");
    return rc;
}

// Runs the steps in order and returns the code of the first one that fails. It catches nothing
// itself: an exception from any step, such as a ConstructionError, unwinds to Guarded. The thread
// is dereferenced without a test, so the caller must have ruled out null.
OptimizeReturnCode Run(OptimizationThreadBase* thread, VP_POOL_HANDLE pool, const wxString& rootPath,
                       PoolService& service, int speed_budget_ms)
{
    PolicyType policy = POLICY_NONE;
    OptimizeReturnCode rc = CheckPool(service, pool, policy);
    if (rc != OPT_SUCCESS)
        return rc;

    thread->SendOperationUpdate(1, 0);
    PoolImage image(pool, PathBytes(rootPath), thread, service);
    FilesSizeTable files;
    if ((rc = Plan(thread, image, policy, files)) != OPT_SUCCESS)
        return rc;

    // Three outcomes let the run end normally or go on: OPT_SUCCESS leads to the moves,
    // OPT_NOTHING_TO_MOVE to the folder clean-up alone, and OPT_USER_ABORT returns at once without
    // an error line. Any other code is logged and returned as it is.
    const OptimizeReturnCode analysis = OnAnalyzeCompletion(*thread, image, files, service, speed_budget_ms);
    if (analysis == OPT_USER_ABORT)
        return OPT_USER_ABORT;
    if (analysis != OPT_SUCCESS && analysis != OPT_NOTHING_TO_MOVE) {
        RUN_LOG(QX_LOG_ERROR, "Unable to perform required post-analyze actions, error code = %d",
                static_cast<int>(analysis));
        return analysis;
    }

    // The two results are kept apart so that the report can still be made before either becomes
    // the return code. Both start as success because some paths run only one of the steps.
    OptimizeReturnCode moved = OPT_SUCCESS;
    OptimizeReturnCode cleanup = OPT_SUCCESS;
    if (analysis == OPT_NOTHING_TO_MOVE) {
        // Confirmed, but nothing is scheduled: only the folders are tidied.
        cleanup = DeleteEmptyDirectories(thread, image);
    } else {
        // The rows are made before the moves and completed after them, which gives the report its
        // before and after figures.
        std::vector<OptimizedVolumesInfo> rows = MemberRows(service, image);
        const wxDateTime start_time = wxDateTime::Now();
        // The wall clock supplies the start time for the report, while the steady clock measures
        // the duration, so setting the system time during a long run does not distort it.
        const auto started = std::chrono::steady_clock::now();
        moved = MoveFilesAccordingToImage(thread, image);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Whole seconds, rounded down: 2999 ms is reported as 2.
        const auto duration_seconds = static_cast<std::uint64_t>(elapsed.count()) / 1000;

        if (moved == OPT_SUCCESS) {
            thread->SendOperationUpdate(3, 0);
            RUN_LOG(QX_LOG_INFO | QX_LOG_USER, "Optimization of pool %s finished successfully.",
                    image.PoolName.c_str());
        }
        // Read after a failed or aborted move too, since some files may have moved by then, and
        // before the folder clean-up starts.
        RefreshFreeBytesAfter(service, rows);
        if (moved == OPT_SUCCESS)
            cleanup = DeleteEmptyDirectories(thread, image);
        // Also after a failed move execution: the report tells what moved.
        if (moved != OPT_USER_ABORT && cleanup != OPT_USER_ABORT)
            OnOptimizationCompletion(*thread, image, rows, start_time, duration_seconds, moved);
    }

    // A move failure is returned ahead of any clean-up result. In that case the clean-up was not
    // run and still holds OPT_SUCCESS.
    if (moved != OPT_SUCCESS) {
        RUN_LOG(QX_LOG_ERROR, "Unable to move the files as specified by the optimization algorithms");
        return moved;
    }
    if (cleanup != OPT_SUCCESS) {
        RUN_LOG(QX_LOG_ERROR, "Unable to delete the empty folders after completing the optimization");
        // An abort keeps its own code; every other clean-up failure becomes OPT_CLEANUP_FAILED,
        // which tells the caller that the moves themselves succeeded.
        return cleanup == OPT_USER_ABORT ? OPT_USER_ABORT : OPT_CLEANUP_FAILED;
    }
    return OPT_SUCCESS;
}

// Only a user abort keeps its code. The others become OPT_GENERAL_ERROR, and the precise cause is
// left in the log: a ConstructionError carrying OPT_OUT_OF_MEMORY returns OPT_GENERAL_ERROR,
// whereas a bad_alloc reported by Guarded returns OPT_OUT_OF_MEMORY.
OptimizeReturnCode ConstructionFailed(const ConstructionError& error)
{
    static constexpr struct {
        OptimizeReturnCode code;
        const char* caught;
    } kCaught[] = {
        {OPT_DATABASE_ERROR, "Caught DatabaseError"},
        {OPT_OUT_OF_MEMORY, "Caught OutOfMemory"},
        {OPT_LIST_CONTENTS_ERROR, "Caught ListPoolContentsError"},
        {OPT_INEXISTANT_ROOT, "Caught InexistantRootPathError"},
        {OPT_UNEXPECTED_ERROR, "Caught UnexpectedError"},
    };
    if (error.GetCode() == OPT_USER_ABORT) {
        RUN_LOG(QX_LOG_ERROR, "Caught UserAbort");
        RUN_LOG(QX_LOG_INFO, "User aborted the optimization while constructing the virtual pool image");
        return OPT_USER_ABORT;
    }
    const auto* known = std::find_if(std::begin(kCaught), std::end(kCaught),
                                     [&](const auto& entry) { return entry.code == error.GetCode(); });
    if (known != std::end(kCaught))
        RUN_LOG(QX_LOG_ERROR, "%s", known->caught);
    else
        RUN_LOG(QX_LOG_ERROR, "Incorrect construction error type: %d", static_cast<int>(error.GetCode()));
    RUN_LOG(QX_LOG_ERROR, "Unable to construct virtual pool image");
    return OPT_GENERAL_ERROR;
}

// Runs `body`; an exception that escapes it becomes the run's code.
template <class Body> OptimizeReturnCode Guarded(Body body)
{
    // ConstructionError has its own handler ahead of std::exception, so its code is still readable
    // when the result is chosen. The last handler takes whatever is not a standard exception, so
    // nothing thrown by the body reaches the caller.
    try {
        return qx_guard_allocation_as(body, [] {
            RUN_LOG(QX_LOG_ERROR, "Insufficient memory: caught bad_alloc error");
            return OPT_OUT_OF_MEMORY;
        });
    } catch (const ConstructionError& error) {
        return ConstructionFailed(error);
    } catch (const std::exception& error) {
        RUN_LOG(QX_LOG_ERROR, "Caught standard exception: %s", error.what());
        return OPT_GENERAL_ERROR;
    } catch (...) {
        RUN_LOG(QX_LOG_ERROR, "Caught unexpected exception");
        return OPT_GENERAL_ERROR;
    }
}

} // namespace

// The service is made inside the guard, so a failure to make it also becomes a code. It is owned
// here and lives until the inner overload, which has a guard of its own, has returned.
OptimizeReturnCode OptimizePool(OptimizationThreadBase* thread, VP_POOL_HANDLE pool, const wxString& rootPath)
{
    return Guarded([&] {
        std::unique_ptr<PoolService> service = MakeServiceOverRpc(VP::g_hServiceRpcContext);
        return OptimizePool(thread, pool, rootPath, *service);
    });
}

OptimizeReturnCode OptimizePool(OptimizationThreadBase* thread, VP_POOL_HANDLE pool, const wxString& rootPath,
                                PoolService& service, int speed_budget_ms)
{
    // Tested before Run, which uses the thread from its first progress update on.
    if (thread == nullptr) {
        RUN_LOG(QX_LOG_ERROR, "Null pointer passed for optimization thread");
        return OPT_INVALID_ARGUMENT;
    }
    return Guarded([&] { return Run(thread, pool, rootPath, service, speed_budget_ms); });
}

} // namespace VP_OPT
