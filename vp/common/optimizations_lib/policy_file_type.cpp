// The file-type policy: typed files on members with their affinity while
// they fit, the rest where there is room, then members brought back under
// their limits by moving untyped files.
#include <algorithm>

#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

// The sizes are kept in ascending order, so the first one is the smallest. An unknown type and a
// type with nothing left both give 0, and no free size is below 0, so the out-of-space test then
// never fires.
std::uint64_t Smallest(const UnscheduledSizes& sizes, std::uint64_t type_id)
{
    auto it = sizes.find(type_id);
    return it == sizes.end() || it->second.empty() ? 0 : *it->second.begin();
}

void Forget(UnscheduledSizes& sizes, std::uint64_t type_id, std::uint64_t size)
{
    auto it = sizes.find(type_id);
    if (it == sizes.end())
        return;
    // Erasing through the iterator removes a single entry. Erasing by value would drop every file
    // of that size: from {4, 4, 9}, forgetting 4 must leave {4, 9}.
    auto one = it->second.find(size);
    if (one != it->second.end())
        it->second.erase(one);
}

// Each name is listed once, however many types run out of room on the member. Members without
// affinity types are not listed.
void NoteOutOfSpace(PoolImage& image, const PoolMember& member)
{
    if (member.AffinityTypes.empty())
        return;
    auto& names = image.OutOfSpaceAffinityMembers;
    if (std::find(names.begin(), names.end(), member.Name) == names.end())
        names.push_back(member.Name);
}

// Schedules one typed file onto `member` with the policy's bookkeeping.
OptimizeReturnCode Take(PoolContents& contents, const PoolContents::FileEntry& file, PoolMember& member,
                        FileTypeInfo& type, UnscheduledSizes& sizes)
{
    // The null stands for the source member's counter. Used was set to 0 at the start of the
    // policy and counts only what has been scheduled so far, so there is nothing to take off the
    // source.
    OptimizeReturnCode r =
        contents.MoveFileToMember(file, member.MemberHandle, POLICY_FILE_TYPE, &member.Used, nullptr);
    if (r != OPT_SUCCESS)
        return r;
    // The type's totals and its size list change only after the file has been scheduled, so a
    // failed move leaves them matching the unscheduled files.
    type.Bytes = SubtractToZero(type.Bytes, file.Size);
    type.Files = SubtractToZero(type.Files, 1);
    Forget(sizes, type.TypeID, file.Size);
    return OPT_SUCCESS;
}

} // namespace

// Members with the fewest types come first, and those with none lead the list.
bool CompareMembersByAffinityCount(const PoolMember& a, const PoolMember& b)
{
    return a.AffinityTypes.size() < b.AffinityTypes.size();
}

// A type that few members want sorts ahead of one that has more homes to choose from.
bool CompareTypesByNumberOfMembers(const FileTypeInfo& a, const FileTypeInfo& b)
{
    return a.Members < b.Members;
}

// Walks the types of every member. The first sight of a type creates its entry and reads its
// totals and sizes; later sights only raise Members. A type wanted by two members is thus queried
// once and ends with Members 2. On an error or abort the lists are left partly filled.
OptimizeReturnCode BuildFileTypeInfoList(OptimizationThreadBase* thread, PoolImage& image,
                                         std::vector<FileTypeInfo>& types, UnscheduledSizes& sizes)
{
    PoolContents& contents = *image.Contents;
    for (const PoolMember& member : image.Members) {
        for (std::uint64_t type_id : member.AffinityTypes) {
            if (UserAborted(thread))
                return OPT_USER_ABORT;
            auto known = std::find_if(types.begin(), types.end(),
                                      [type_id](const FileTypeInfo& t) { return t.TypeID == type_id; });
            if (known != types.end()) {
                ++known->Members;
                continue;
            }
            FileTypeInfo type;
            type.TypeID = type_id;
            type.Members = 1;
            type.Extension = contents.GetExtensionForTypeId(type_id);
            // An empty extension means the type ID is unknown, and this ends the run instead of
            // skipping the type.
            if (type.Extension.empty()) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to find an extension corresponding to file type ID %llu",
                          static_cast<unsigned long long>(type_id));
                return OPT_GENERAL_ERROR;
            }
            if (OptimizeReturnCode r = contents.GetInfoForFilesOfType(type_id, type.Bytes, type.Files);
                r != OPT_SUCCESS) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to get the size of files having type %s",
                          VP::DisplayTextOfBytes(type.Extension).c_str());
                return r;
            }
            // The type's unscheduled sizes, once.
            std::multiset<std::uint64_t>& list = sizes[type_id];
            PoolContents::FileEntry file;
            // Ascending order lets each size be added at the end of the set, so the end hint is
            // right every time and no search is needed.
            OptimizeReturnCode r =
                contents.GetFirstNonScheduledFileOfType(type_id, file, PoolContents::SORT_SIZE_ASCENDING);
            for (; r == OPT_SUCCESS; r = contents.GetNextNonScheduledFileOfType(file))
                list.insert(list.end(), file.Size);
            // OPT_NO_MORE_ENTRIES is the normal end of an enumeration; any other code that stops
            // the loop is a real error.
            if (r != OPT_NO_MORE_ENTRIES) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to get the smallest file with type %s",
                          VP::DisplayTextOfBytes(type.Extension).c_str());
                return r;
            }
            types.push_back(std::move(type));
        }
    }
    return OPT_SUCCESS;
}

// Fills one member with files of one type, in two passes, so that files already there are kept
// before others are brought in. A full member is no error: the result is still OPT_SUCCESS, and
// type.Files tells the caller whether any files are left.
OptimizeReturnCode MoveFilesOfTypeToMember(OptimizationThreadBase* thread, PoolImage& image,
                                           PoolMember& member, FileTypeInfo& type, UnscheduledSizes& sizes)
{
    PoolContents& contents = *image.Contents;
    const char* extension = type.Extension.c_str();
    // Keep pass: the type's files already on the member stay while they fit.
    std::uint64_t smallest = Smallest(sizes, type.TypeID);
    PoolContents::FileEntry file;
    // Largest first, skipping what does not fit. With 45 bytes free and files of 50, 30 and 10,
    // the 50 is passed over, then 30 and 10 are taken and 5 bytes stay free.
    OptimizeReturnCode r =
        contents.GetFirstNonScheduledFileOfType(type.TypeID, file, PoolContents::SORT_SIZE_DESCENDING);
    for (; r == OPT_SUCCESS; r = contents.GetNextNonScheduledFileOfType(file)) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        if (file.CurrentMember != member.MemberHandle)
            continue;
        ShowItem(thread, contents.GetFileFullPath(file));
        // Once even the smallest file is too big, no other file of the type can fit, so the gather
        // pass is left out too. The value was read before the loop; taking files can only raise
        // the true smallest, so an old value may delay this exit but cannot cause a wrong one.
        if (GetOptimizationFreeSizeOnMember(member) < smallest) {
            NoteOutOfSpace(image, member);
            return OPT_SUCCESS;
        }
        if (GetOptimizationFreeSizeOnMember(member) < file.Size)
            continue;
        if (OptimizeReturnCode taken = Take(contents, file, member, type, sizes); taken != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to mark the file as scheduled");
            return taken;
        }
    }
    if (r != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Error while enumerating files of type %s", extension);
        return r;
    }
    // Gather pass: the type's files from wherever they are.
    smallest = Smallest(sizes, type.TypeID);
    // The list is read again from the start, without the test on the current member. The smallest
    // size was refreshed first, since the keep pass may have scheduled the file it came from.
    for (r = contents.GetFirstNonScheduledFileOfType(type.TypeID, file, PoolContents::SORT_SIZE_DESCENDING);
         r == OPT_SUCCESS; r = contents.GetNextNonScheduledFileOfType(file)) {
        ShowItem(thread, contents.GetFileFullPath(file));
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        if (GetOptimizationFreeSizeOnMember(member) < smallest) {
            NoteOutOfSpace(image, member);
            return OPT_SUCCESS;
        }
        // Too big for what is left, but a smaller file later in the list may still fit.
        if (GetOptimizationFreeSizeOnMember(member) < file.Size)
            continue;
        if (OptimizeReturnCode taken = Take(contents, file, member, type, sizes); taken != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move file %s to volume %p",
                      VP::DisplayTextOfBytes(file.Name).c_str(), static_cast<void*>(member.MemberHandle));
            return taken;
        }
    }
    if (r != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to enumerate files of type %s", extension);
        return r;
    }
    return OPT_SUCCESS;
}

// Relies on the order its caller has sorted: members with few types and types with few members are
// served first. A file that fits nowhere stays unscheduled, and the result is still OPT_SUCCESS.
OptimizeReturnCode DistributeAffinityFilesToMembers(OptimizationThreadBase* thread, PoolImage& image,
                                                    std::vector<FileTypeInfo>& types, UnscheduledSizes& sizes)
{
    // Own types first.
    for (PoolMember& member : image.Members) {
        if (member.AffinityTypes.empty())
            continue;
        for (FileTypeInfo& type : types) {
            // Skipping when the member is full or the type has no files left saves an enumeration
            // that could place nothing.
            if (member.AffinityTypes.count(type.TypeID) == 0 ||
                GetOptimizationFreeSizeOnMember(member) == 0 || type.Files == 0)
                continue;
            if (OptimizeReturnCode r = MoveFilesOfTypeToMember(thread, image, member, type, sizes);
                r != OPT_SUCCESS) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to arrange transfer of files of type %s to member %p",
                          VP::DisplayTextOfBytes(type.Extension).c_str(),
                          static_cast<void*>(member.MemberHandle));
                return r;
            }
        }
    }
    // What is left wherever there is room.
    for (FileTypeInfo& type : types) {
        // Here the member's own types no longer matter. Members without affinity types come first
        // in the sorted list, so they take the overflow before room is used on members that want
        // other types.
        for (PoolMember& member : image.Members) {
            if (type.Files == 0)
                break;
            if (GetOptimizationFreeSizeOnMember(member) == 0)
                continue;
            if (OptimizeReturnCode r = MoveFilesOfTypeToMember(thread, image, member, type, sizes);
                r != OPT_SUCCESS) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to arrange the transfer of files of type %s to volume %p",
                          VP::DisplayTextOfBytes(type.Extension).c_str(),
                          static_cast<void*>(member.MemberHandle));
                return r;
            }
        }
    }
    return OPT_SUCCESS;
}

// Works on the whole plan and not on typed files alone. Only untyped files are moved away, so the
// places won by typed files are not undone.
OptimizeReturnCode BalanceDistributedAffinityFiles(OptimizationThreadBase* thread, PoolImage& image)
{
    PoolContents& contents = *image.Contents;
    for (PoolMember& member : image.Members) {
        // Until now Used counted just the files scheduled by this policy. It is read anew from the
        // contents so that the comparison with Limit covers everything the member has to hold.
        if (OptimizeReturnCode r = contents.GetSizeOfOptimizedFilesOnMember(member.MemberHandle, member.Used);
            r != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the total size of all non ambiguous files on member %p",
                      static_cast<void*>(member.MemberHandle));
            return r;
        }
    }
    for (PoolMember& member : image.Members) {
        if (member.Used <= member.Limit)
            continue;
        PoolContents::FileEntry file;
        OptimizeReturnCode r =
            contents.GetFirstFileOnMember(member.MemberHandle, file, PoolContents::SORT_SIZE_DESCENDING,
                                          PoolContents::TRAVERSE_UNTYPED_ONLY);
        // Stops as soon as the member is back within its limit. Taking the largest files first
        // tends to need fewer moves. A file that no other member can hold stays where it is, and
        // the next one is tried.
        for (; r == OPT_SUCCESS && member.Used > member.Limit; r = contents.GetNextFileOnMember(file)) {
            ShowItem(thread, contents.GetFileFullPath(file));
            if (UserAborted(thread))
                return OPT_USER_ABORT;
            for (PoolMember& destination : image.Members) {
                // The first member in list order with enough room wins, and filling it exactly is
                // allowed: Used 80 plus a file of 20 fits a Limit of 100. This also keeps a
                // destination from being pushed over its own limit.
                if (&destination == &member || AddSaturating(destination.Used, file.Size) > destination.Limit)
                    continue;
                // Both counters are passed this time, because the loop above ends on the source's
                // Used and the next search depends on the destination's.
                if (OptimizeReturnCode moved = contents.MoveFileToMember(
                        file, destination.MemberHandle, POLICY_FILE_TYPE, &destination.Used, &member.Used);
                    moved != OPT_SUCCESS) {
                    VPOPT_LOG(QX_LOG_ERROR, "Unable to move file %s to volume %p",
                              VP::DisplayTextOfBytes(file.Name).c_str(),
                              static_cast<void*>(destination.MemberHandle));
                    return moved;
                }
                break;
            }
        }
        // OPT_SUCCESS is normal here as well: it is what r holds when the loop ended because the
        // member came within its limit.
        if (r != OPT_SUCCESS && r != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to enumerate the files not matching an affinity on member %p",
                      static_cast<void*>(member.MemberHandle));
            return r;
        }
    }
    // Checked once all members have been handled. A member still over its limit could not hand off
    // enough untyped files, and the first one found fails the plan.
    for (const PoolMember& member : image.Members) {
        if (member.Used > member.Limit) {
            VPOPT_LOG(QX_LOG_ERROR,
                      "Insufficient space: member %p has to hold %llu bytes while its optimization reserved "
                      "space is "
                      "%llu bytes",
                      static_cast<void*>(member.MemberHandle), static_cast<unsigned long long>(member.Used),
                      static_cast<unsigned long long>(member.Limit));
            return OPT_NOT_ENOUGH_SPACE;
        }
    }
    return OPT_SUCCESS;
}

// Balancing has to follow distribution, since it measures what each member holds after the typed
// files have been given their places.
OptimizeReturnCode FileTypeOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                                 std::vector<FileTypeInfo>& types, UnscheduledSizes& sizes)
{
    if (OptimizeReturnCode r = DistributeAffinityFilesToMembers(thread, image, types, sizes);
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to distribute the affinity files among the optimized volumes");
        return r;
    }
    if (OptimizeReturnCode r = BalanceDistributedAffinityFiles(thread, image); r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to balance the scheduled move commands for the optimized volumes");
        return r;
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode FileTypeOptimization(OptimizationThreadBase* thread, PoolImage& image)
{
    // Every member starts as if empty, so its whole Limit is open to typed files. Untyped files
    // are counted again only in the balancing step.
    for (PoolMember& member : image.Members)
        member.Used = 0;
    std::vector<FileTypeInfo> types;
    UnscheduledSizes sizes;
    if (OptimizeReturnCode r = BuildFileTypeInfoList(thread, image, types, sizes); r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to gather info about the pool affinities and their distribution");
        return r;
    }
    // Sorting waits until the type list is complete, because Members is still being counted while
    // it is built. Stable sorting keeps the earlier order among equals: types with Members 2, 1, 1
    // become 1, 1, 2 with the two ones in their old order. The member list stays in its new order
    // after the return.
    std::stable_sort(image.Members.begin(), image.Members.end(), CompareMembersByAffinityCount);
    std::stable_sort(types.begin(), types.end(), CompareTypesByNumberOfMembers);
    OptimizeReturnCode r = FileTypeOptimizationAlgorithm(thread, image, types, sizes);
    if (r != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to execute the file type optimization algorithm on the virtual pool image");
    return r;
}

} // namespace VP_OPT
