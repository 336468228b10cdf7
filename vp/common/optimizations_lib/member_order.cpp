// The member order of the move execution and the check that a member's root
// is still its mounted file system.
#include <sys/stat.h>

#include <algorithm>

#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_move_execution.h"
#include "vpopt_log.h"

namespace VP_OPT {

void RefreshMembersFreeBytes(std::vector<PoolMember>& members)
{
    for (PoolMember& member : members) {
        std::uint64_t total = 0;
        std::uint64_t free_bytes = 0;
        if (!GetDiskSpace(member.MountPath, total, free_bytes)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the disk space on member %s",
                      VP::DisplayTextOfBytes(member.MountPath).c_str());
            free_bytes = 0;
        }
        member.FreeBytes = free_bytes;
    }
}

bool SortMembersByTheirPhysicalFreeSize(const PoolMember& a, const PoolMember& b)
{
    return a.FreeBytes > b.FreeBytes;
}

void SortMembersForMoves(std::vector<PoolMember>& members)
{
    RefreshMembersFreeBytes(members);
    std::stable_sort(members.begin(), members.end(), SortMembersByTheirPhysicalFreeSize);
}

bool IsMountedFileSystemRoot(const std::string& root)
{
    if (root.empty())
        return false;
    struct stat self {};
    struct stat parent {};
    if (::lstat(root.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return false;
    if (::stat((root + "/..").c_str(), &parent) != 0)
        return false;
    // A mount's root sits on another device than its parent ("/" is its own parent).
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool OptimizationCopyCallback(std::uint64_t, std::uint64_t, void* context)
{
    auto* thread = static_cast<OptimizationThreadBase*>(context);
    return thread == nullptr || !thread->TestDestroy();
}

} // namespace VP_OPT
