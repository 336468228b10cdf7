// One optimization run of one mounted pool, and the steps of it that other
// steps reuse: the policy dispatchers and the members' space budgets.
// Defined in optimize_pool.cpp, policy_dispatch.cpp and space_budget.cpp.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <map>

#include "vpopt/vpopt_pool_image.h"
#include "vpopt/vpopt_pool_service.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_types.h"

namespace VP_OPT {

// Member handle -> bytes of the files the index places on it (status 0 to 2,
// cluster-rounded sizes).
using FilesSizeTable = std::map<VP_MEMBER_HANDLE, std::uint64_t>;

// The whole run: image, space budgets, plan, analysis (and the user's
// answer), moves, folder clean-up, report. Never throws. Asks the service
// over the client API's connection.
OptimizeReturnCode OptimizePool(OptimizationThreadBase* thread, VP_POOL_HANDLE pool,
                                const wxString& rootPath);
// The same run against `service`; `speed_budget_ms` is the speed test's
// budget after the analysis (when a dialog follows the run).
OptimizeReturnCode OptimizePool(OptimizationThreadBase* thread, VP_POOL_HANDLE pool, const wxString& rootPath,
                                PoolService& service, int speed_budget_ms = 5000);

// Runs the policy's dispatcher: 5 for a number outside 1 to 4.
OptimizeReturnCode ExecuteOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image,
                                                  int policy);
OptimizeReturnCode ExecuteFillUpOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image);
OptimizeReturnCode ExecuteHarmonizeOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image);
OptimizeReturnCode ExecuteLastModifiedOptimizationOnPoolImage(OptimizationThreadBase* thread,
                                                              PoolImage& image);
// The file-type policy, then the secondary policy (fill-up or harmonize,
// else 8 before anything is planned) for the untyped files in the room the
// typed ones leave; the members' priorities are restored afterwards.
OptimizeReturnCode ExecuteFileTypeOptimizationOnPoolImage(OptimizationThreadBase* thread, PoolImage& image);

// Lowers each member's limit by the space its indexed files do not explain;
// for a last-modified pool, then raises the lowest-priority members' limits
// to their soft limits one by one until the files fit. Always 0.
OptimizeReturnCode AdjustMembersTotalOptimizationSize(PoolImage& image, const FilesSizeTable& files);
// 11 when the members' files exceed the members' limits together, else 0.
OptimizeReturnCode CheckIfOptimizedMembersHaveEnoughSpace(PoolImage& image, const FilesSizeTable& files);

} // namespace VP_OPT
