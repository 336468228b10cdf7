// The members' space budgets before a plan: limits lowered by the space that
// foreign data takes, and the check that the indexed files fit under them.
#include <algorithm>
#include <limits>

#include "vpopt/vpopt_optimize_pool.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

std::uint64_t FilesOn(const FilesSizeTable& files, VP_MEMBER_HANDLE member)
{
    auto it = files.find(member);
    return it == files.end() ? 0 : it->second;
}

// Space on the member that its indexed files do not explain (other folders,
// files outside the root, file-system overhead).
std::uint64_t ForeignBytes(const PoolMember& member, std::uint64_t files)
{
    // Compared without overflow: free + files < total.
    if (member.FreeBytes < member.TotalBytes && files < member.TotalBytes - member.FreeBytes)
        return member.TotalBytes - member.FreeBytes - files;
    return 0;
}

// total x percent / 100 in double precision, truncated and kept in range.
std::uint64_t SoftLimitBytes(const PoolMember& member)
{
    double bytes = static_cast<double>(member.TotalBytes) * member.SoftLimit / 100.0;
    if (bytes >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return bytes <= 0.0 ? 0 : static_cast<std::uint64_t>(bytes);
}

} // namespace

OptimizeReturnCode AdjustMembersTotalOptimizationSize(PoolImage& image, const FilesSizeTable& files)
{
    for (PoolMember& member : image.Members)
        member.Limit =
            SubtractToZero(member.Limit, ForeignBytes(member, FilesOn(files, member.MemberHandle)));

    if (image.PrimaryPolicy != POLICY_LAST_MODIFIED)
        return OPT_SUCCESS;
    std::stable_sort(image.Members.begin(), image.Members.end(), SortMembersByPriority);
    // The lowest-priority members may fill up to their soft limits, one
    // after another, until the files fit.
    for (auto it = image.Members.rbegin(); it != image.Members.rend(); ++it) {
        if (CheckIfOptimizedMembersHaveEnoughSpace(image, files) != OPT_NOT_ENOUGH_SPACE)
            break;
        it->Limit = SubtractToZero(SoftLimitBytes(*it), ForeignBytes(*it, FilesOn(files, it->MemberHandle)));
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode CheckIfOptimizedMembersHaveEnoughSpace(PoolImage& image, const FilesSizeTable& files)
{
    std::uint64_t files_sum = 0;
    std::uint64_t limits_sum = 0;
    for (const PoolMember& member : image.Members) {
        files_sum = AddSaturating(files_sum, FilesOn(files, member.MemberHandle));
        limits_sum = AddSaturating(limits_sum, member.Limit);
    }
    if (files_sum > limits_sum) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Size of all files on the optimized members(%llu) is greater than the total optimization "
                  "available space on them(%llu)",
                  static_cast<unsigned long long>(files_sum), static_cast<unsigned long long>(limits_sum));
        return OPT_NOT_ENOUGH_SPACE;
    }
    return OPT_SUCCESS;
}

} // namespace VP_OPT
