// What every policy shares: headroom, priority order, stop tests and the
// current item.
#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {

// The comparison comes first because the sizes are unsigned: Limit 100 and Used 70 give 30, while
// Used 130 gives 0 and not a huge wrapped value.
std::uint64_t GetOptimizationFreeSizeOnMember(const PoolMember& member)
{
    return member.Used < member.Limit ? member.Limit - member.Used : 0;
}

bool SortMembersByPriority(const PoolMember& a, const PoolMember& b)
{
    return a.Priority < b.Priority;
}

// A null thread means nobody can abort, so the policies also run without one.
bool UserAborted(OptimizationThreadBase* thread)
{
    if (thread == nullptr || !thread->TestDestroy())
        return false;
    VPOPT_LOG(QX_LOG_ERROR, "User aborted the optimization");
    return true;
}

void ShowItem(OptimizationThreadBase* thread, const std::string& path)
{
    if (thread == nullptr)
        return;
    thread->NotifyDialogAboutCurrentObject(VP::DisplayFormOfBytes(path));
}

} // namespace VP_OPT
