// The fill-up policy: members fill up one after another in priority order.
#include <algorithm>

#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {

// Places files so that members fill in priority order, working on an image whose Members list is
// sorted first. The algorithm then visits the members by index: one over its limit first pushes
// files to later members, and after that the member pulls in whatever still fits from later ones.
// Both steps hand the Used counters to the contents' move call, so the room seen by one step
// depends on the moves before it. The sort must come first, because a lower index is what counts
// as higher priority below.
OptimizeReturnCode FillUpOptimization(OptimizationThreadBase* thread, PoolImage& image, bool untyped_only)
{
    std::stable_sort(image.Members.begin(), image.Members.end(), SortMembersByPriority);
    OptimizeReturnCode result = FillUpOptimizationAlgorithm(thread, image, untyped_only);
    if (result != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Unable to execute the fill-up algorithm on the virtual pool image");
    return result;
}

OptimizeReturnCode FillUpOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                               bool untyped_only)
{
    for (std::size_t i = 0; i < image.Members.size(); ++i) {
        void* handle = static_cast<void*>(image.Members[i].MemberHandle);
        // Shedding comes before filling, since an over-full member has to get under its limit
        // before it can take files in.
        if (image.Members[i].Limit < image.Members[i].Used) {
            if (OptimizeReturnCode r = MoveFilesFromMember(thread, image, i, untyped_only);
                r != OPT_SUCCESS) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to schedule transfer of files from member %p", handle);
                return r;
            }
        }
        if (OptimizeReturnCode r = MoveFilesToMember(thread, image, i, untyped_only); r != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to schedule transfer of files to member %p", handle);
            return r;
        }
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode MoveFilesFromMember(OptimizationThreadBase* thread, PoolImage& image, std::size_t index,
                                       bool untyped_only)
{
    PoolContents& contents = *image.Contents;
    PoolMember& member = image.Members[index];
    // The same choice of files applies to shedding and filling, so with untyped_only neither walk
    // asks for typed files.
    const std::uint32_t flags =
        untyped_only ? PoolContents::TRAVERSE_UNTYPED_ONLY : PoolContents::TRAVERSE_ALL;
    PoolContents::FileEntry file;
    OptimizeReturnCode r =
        contents.GetFirstFileOnMember(member.MemberHandle, file, PoolContents::SORT_SIZE_DESCENDING, flags);
    for (; r == OPT_SUCCESS; r = contents.GetNextFileOnMember(file)) {
        ShowItem(thread, contents.GetFileFullPath(file));
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        // Tested before each file, so the walk ends as soon as enough has left. With Limit 100 and
        // Used 130, moving a 50-byte file leaves 80, and the next file stays.
        if (member.Limit >= member.Used)
            return OPT_SUCCESS;
        // The first later member with room takes the file. If none has room, the file stays and
        // the walk goes on to smaller ones.
        for (std::size_t j = index + 1; j < image.Members.size(); ++j) {
            PoolMember& later = image.Members[j];
            if (GetOptimizationFreeSizeOnMember(later) < file.Size)
                continue;
            if (OptimizeReturnCode moved = contents.MoveFileToMember(file, later.MemberHandle, POLICY_FILL_UP,
                                                                     &later.Used, &member.Used);
                moved != OPT_SUCCESS) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to move file from the processed member");
                return moved;
            }
            break;
        }
    }
    // Running out of files counts as success even if the member is still over its limit; for the
    // last member no later one exists to take anything.
    if (r == OPT_NO_MORE_ENTRIES)
        return OPT_SUCCESS;
    VPOPT_LOG(QX_LOG_ERROR, "Unable to get the entries from the file table on the processed member %p",
              static_cast<void*>(member.MemberHandle));
    return r;
}

OptimizeReturnCode MoveFilesToMember(OptimizationThreadBase* thread, PoolImage& image, std::size_t index,
                                     bool untyped_only)
{
    // size() - 1 below is unsigned and would wrap around on an empty list.
    if (image.Members.empty())
        return OPT_SUCCESS;
    PoolContents& contents = *image.Contents;
    PoolMember& member = image.Members[index];
    const std::uint32_t flags =
        untyped_only ? PoolContents::TRAVERSE_UNTYPED_ONLY : PoolContents::TRAVERSE_ALL;
    // Sources are drained from the end of the list towards index, so the lowest-ranked members
    // empty first. With members 0, 1 and 2, filling 0 takes from 2 and then from 1.
    for (std::size_t s = image.Members.size() - 1; s > index; --s) {
        PoolMember& source = image.Members[s];
        PoolContents::FileEntry file;
        OptimizeReturnCode r = contents.GetFirstFileOnMember(source.MemberHandle, file,
                                                             PoolContents::SORT_SIZE_DESCENDING, flags);
        for (; r == OPT_SUCCESS; r = contents.GetNextFileOnMember(file)) {
            ShowItem(thread, contents.GetFileFullPath(file));
            if (UserAborted(thread))
                return OPT_USER_ABORT;
            if (GetOptimizationFreeSizeOnMember(member) < file.Size)
                continue; // a smaller file later in the walk may still fit
            if (OptimizeReturnCode moved = contents.MoveFileToMember(
                    file, member.MemberHandle, POLICY_FILL_UP, &member.Used, &source.Used);
                moved != OPT_SUCCESS) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to move the file to the processed member");
                return moved;
            }
        }
        // The inner loop leaves on any code but success, so a real failure has to be told apart
        // from the normal end of the walk.
        if (r != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the entries from the file table of member %p",
                      static_cast<void*>(source.MemberHandle));
            return r;
        }
    }
    return OPT_SUCCESS;
}

} // namespace VP_OPT
