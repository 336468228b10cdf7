// What every policy shares: headroom, priority order, stop tests and the
// current item.
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {

std::uint64_t GetOptimizationFreeSizeOnMember(const PoolMember& member)
{
    return member.Used < member.Limit ? member.Limit - member.Used : 0;
}

bool SortMembersByPriority(const PoolMember& a, const PoolMember& b)
{
    return a.Priority < b.Priority;
}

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
    wxString text = wxString::FromUTF8(path.data(), path.size());
    if (text.empty() && !path.empty())
        text = wxString::From8BitData(path.data(), path.size()); // not UTF-8: shown byte by byte
    thread->NotifyDialogAboutCurrentObject(text);
}

} // namespace VP_OPT
