// The folder clean-up of the optimization root: each folder after its
// subfolders, by where its copies are and what they hold.
#include <algorithm>

#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_folder_cleanup.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_folder_paths.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

// Walks the pool's folder tree bottom up and settles which members keep a copy of each folder. The
// short DeleteEmptyDirectories lists the members by priority and starts the walk; the long one has
// the subfolders cleaned and the records filled in, then lets
// MoveCurrentDirAccordingToMembersPresence choose one of four outcomes. One DirPresenceList passes
// through these steps by reference: a position in it is a priority rank, and records are updated
// after the disk changes because the parent folder is judged by them. A code other than
// OPT_SUCCESS from a folder ends the walk.
std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The native path of the first copy whose record is `presence`; empty for none.
std::string FirstCopyWith(PoolImage& image, const std::string& path, const DirPresenceList& list,
                          std::uint32_t presence)
{
    std::string native;
    for (const auto& record : list)
        if (record.Presence == presence && NativeFolderPath(image, path, record.Member, native))
            return native;
    return {};
}

// Removes the empty copy of every member after position `keep` whose record
// is 2; a copy that stays is logged and passed over.
OptimizeReturnCode RemoveEmptyCopiesAfter(PoolImage& image, const std::string& path,
                                          DirPresenceList& presence, std::size_t keep)
{
    // Starting at keep + 1 leaves the kept copy and the members before it untouched. With keep = 0
    // and three members, positions 1 and 2 are looked at.
    for (std::size_t i = keep + 1; i < presence.size(); ++i) {
        if (presence[i].Presence != DirEmpty)
            continue;
        std::string native;
        if (!NativeFolderPath(image, path, presence[i].Member, native)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the native path of %s for member no.%u",
                      VP::DisplayTextOfBytes(path).c_str(), static_cast<unsigned>(i));
            return OPT_UNEXPECTED_ERROR;
        }
        // A removal that fails does not end the loop, and its record stays DirEmpty, so the parent
        // still counts a copy on that member.
        if (qx_failed(VP::OSXDeleteDir(native.c_str())))
            VPOPT_LOG(QX_LOG_ERROR, "Unable to remove dir %s from member no.%u",
                      VP::DisplayTextOfBytes(path).c_str(), static_cast<unsigned>(i));
        else
            presence[i].Presence = DirAbsent;
    }
    return OPT_SUCCESS;
}

// Runs `step` with the folder's pool path locked in the driver.
template <class Step> OptimizeReturnCode UnderDriverLock(PoolImage& image, const std::string& path, Step step)
{
    // Without the lock the step does not run and the folder stays as it is on the members. The
    // callers pass this code up like an error.
    if (!image.Service->LockFileInDriver(path)) {
        VPOPT_LOG(QX_LOG_INFO, "Unable to lock dir '%s' in driver, it will not be moved",
                  VP::DisplayTextOfBytes(path).c_str());
        return OPT_FOLDER_NOT_LOCKABLE;
    }
    // The step is a callable so that its own early returns come back here and the unlock below
    // still follows them.
    OptimizeReturnCode code = step();
    image.Service->UnlockFileInDriver(path);
    return code;
}

} // namespace

// Decides where a folder without files belongs. True means the member at position 0, even if the
// folder must first be made there; false means the first member that already has a copy.
bool IsFillUpLikePool(const PoolImage& image)
{
    return image.PrimaryPolicy == POLICY_FILL_UP || image.PrimaryPolicy == POLICY_LAST_MODIFIED ||
           (image.PrimaryPolicy == POLICY_FILE_TYPE && image.SecondaryPolicy == POLICY_FILL_UP);
}

OptimizeReturnCode DeleteEmptyDirectories(OptimizationThreadBase* thread, PoolImage& image)
{
    const PoolContents::DirNode* root = image.Contents->GetPoolDirTree();
    if (root == nullptr)
        return OPT_SUCCESS;
    // A copy is sorted, so the order of image.Members stays as it was. The stable sort keeps
    // members that compare equal in their image order, which makes the choice of target
    // repeatable.
    std::vector<PoolMember> members = image.Members;
    std::stable_sort(members.begin(), members.end(), SortMembersByPriority);
    DirPresenceList presence;
    for (const PoolMember& member : members)
        presence.push_back({member.MemberHandle, NotChecked});
    return DeleteEmptyDirectories(thread, image, *root, image.Contents->GetRootDirPath(), presence);
}

// Handles one folder and, through DeleteEmptySubdirsAndDetermineMembersPresence, which calls back
// here for each child, the whole subtree below it. On success the caller finds in `presence` the
// state after the changes, not the one first seen on disk.
OptimizeReturnCode DeleteEmptyDirectories(OptimizationThreadBase* thread, PoolImage& image,
                                          const PoolContents::DirNode& node, const std::string& path,
                                          DirPresenceList& presence)
{
    // Checked once per folder, before anything is done to it. The abort code travels up through
    // the parents like an error; folders already handled keep their new places.
    if (UserAborted(thread))
        return OPT_USER_ABORT;
    OptimizeReturnCode code =
        DeleteEmptySubdirsAndDetermineMembersPresence(thread, image, node, path, presence);
    if (code != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to delete empty subfolders or determine members presence for dir %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return code;
    }
    // The pool's root is every member's own root: never moved or removed.
    if (WithoutTrailingSlash(path) == WithoutTrailingSlash(image.PoolMountPoint))
        return OPT_SUCCESS;
    if ((code = MoveCurrentDirAccordingToMembersPresence(image, path, presence)) != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to move dir %s according to its presence on members",
                  VP::DisplayTextOfBytes(path).c_str());
        return code;
    }
    return OPT_SUCCESS;
}

// Expects records already filled in by the presence step. The order of the tests matters: files on
// any member outrank empty subfolders, and the last two branches can then rely on records being
// only DirAbsent or DirEmpty. For example, {DirEmpty, DirHoldsFiles, DirHoldsEmptySubdirs} takes
// the first branch.
OptimizeReturnCode MoveCurrentDirAccordingToMembersPresence(PoolImage& image, const std::string& path,
                                                            DirPresenceList& presence)
{
    auto any = [&presence](std::uint32_t value) {
        return std::any_of(presence.begin(), presence.end(), [value](const DirPresenceInfoForMember& record) {
            return record.Presence == value;
        });
    };
    OptimizeReturnCode code;
    if (any(DirHoldsFiles)) {
        if ((code = DeleteEmptyDirInstances(image, path, presence)) != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to delete empty instances of dir %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return code;
        }
    } else if (any(DirHoldsEmptySubdirs)) {
        if ((code = ConsolidateDirInstancesWithEmptySubdirs(image, path, presence)) != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to consolidate instances of dir %s with empty subdirs",
                      VP::DisplayTextOfBytes(path).c_str());
            return code;
        }
    } else if (IsFillUpLikePool(image)) {
        if ((code = MoveDirToHighestPriorityNonReleasedMember(image, path, presence)) != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move dir %s to the highest priority non-released member",
                      VP::DisplayTextOfBytes(path).c_str());
            return code;
        }
    } else if ((code = LeaveHighestPriorityDirInstanceOnly(image, path, presence)) != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to leave only the highest pririty instance of dir %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return code;
    }
    // Reached after each successful branch, even one that changed nothing. A refusal is only
    // logged, since the folders are already in place.
    if (!image.Service->RevalidateFileInDriver(path, image.PoolHandle, false))
        VPOPT_LOG(QX_LOG_WARNING, "Unable to make the driver revalidate its handles for dir '%s'",
                  VP::DisplayTextOfBytes(path).c_str());
    return OPT_SUCCESS;
}

OptimizeReturnCode DeleteEmptyDirInstances(PoolImage& image, const std::string& path,
                                           DirPresenceList& presence)
{
    // The target is the first member in priority order whose copy holds files. With {DirEmpty,
    // DirHoldsFiles, DirHoldsEmptySubdirs, DirHoldsFiles} it is 1: positions 0 and 2 are moved
    // onto it and become DirAbsent, while position 3 holds files and is left alone.
    std::uint32_t target = 0;
    while (target < presence.size() && presence[target].Presence != DirHoldsFiles)
        ++target;
    if (target == presence.size())
        return OPT_SUCCESS;
    for (std::uint32_t i = 0; i < presence.size(); ++i) {
        if (presence[i].Presence != DirEmpty && presence[i].Presence != DirHoldsEmptySubdirs)
            continue;
        OptimizeReturnCode code = MoveEmptyDirTreeToMember(image, path, presence, i, target);
        if (code != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move empty dir tree %s from member %u to member %u",
                      VP::DisplayTextOfBytes(path).c_str(), i, target);
            return code;
        }
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode ConsolidateDirInstancesWithEmptySubdirs(PoolImage& image, const std::string& path,
                                                           DirPresenceList& presence)
{
    // Position 0 can be the target even where the folder is absent, because the move makes the
    // destination folder. Take {DirAbsent, DirEmpty, DirHoldsEmptySubdirs}: a fill-up-like pool
    // gathers all at 0 and ends with {DirHoldsEmptySubdirs, DirAbsent, DirAbsent}; another pool
    // picks 1 and ends with {DirAbsent, DirHoldsEmptySubdirs, DirAbsent}.
    std::uint32_t target = 0;
    if (!IsFillUpLikePool(image)) {
        while (target < presence.size() && presence[target].Presence == DirAbsent)
            ++target;
        if (target == presence.size())
            target = 0;
    }
    for (std::uint32_t i = 0; i < presence.size(); ++i) {
        // The target must be skipped: moving a tree onto itself would end in removing the very
        // folder that is to be kept.
        if (i == target || presence[i].Presence == DirAbsent)
            continue;
        OptimizeReturnCode code = MoveEmptyDirTreeToMember(image, path, presence, i, target);
        if (code != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to consolidate dir %s from member %u to member %u",
                      VP::DisplayTextOfBytes(path).c_str(), i, target);
            return code;
        }
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode MoveDirToHighestPriorityNonReleasedMember(PoolImage& image, const std::string& path,
                                                             DirPresenceList& presence)
{
    // Position 0 is read next, so an empty list has to leave here.
    if (presence.empty())
        return OPT_SUCCESS;
    // The new copy is made before any old one is removed, so a failed creation returns with the
    // existing copies intact. {DirAbsent, DirEmpty, DirEmpty} becomes {DirEmpty, DirEmpty,
    // DirEmpty} here and {DirEmpty, DirAbsent, DirAbsent} after the removal below.
    if (presence[0].Presence == DirAbsent) {
        std::string native;
        if (!NativeFolderPath(image, path, presence[0].Member, native)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the native path of %s for the highest-priority member",
                      VP::DisplayTextOfBytes(path).c_str());
            return OPT_UNEXPECTED_ERROR;
        }
        // Made after the copy it stands for.
        const std::string model = FirstCopyWith(image, path, presence, DirEmpty);
        if (!VP::MakeSurePathExists(WidePath(native), WidePath(model), nullptr)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to create an instance of dir %s on the highest-priority member",
                      VP::DisplayTextOfBytes(path).c_str());
            return OPT_GENERAL_ERROR;
        }
        presence[0].Presence = DirEmpty;
    }
    return UnderDriverLock(image, path, [&] { return RemoveEmptyCopiesAfter(image, path, presence, 0); });
}

OptimizeReturnCode LeaveHighestPriorityDirInstanceOnly(PoolImage& image, const std::string& path,
                                                       DirPresenceList& presence)
{
    // The search and the removals share one lock. Unlike the fill-up case, the first existing copy
    // stays where it is: {DirAbsent, DirEmpty, DirEmpty} gives first = 1 and ends as {DirAbsent,
    // DirEmpty, DirAbsent}.
    return UnderDriverLock(image, path, [&]() -> OptimizeReturnCode {
        std::size_t first = 0;
        while (first < presence.size() && presence[first].Presence == DirAbsent)
            ++first;
        if (first < presence.size())
            return RemoveEmptyCopiesAfter(image, path, presence, first);
        for (std::size_t i = 0; i < presence.size(); ++i) {
            std::string native;
            if (!NativeFolderPath(image, path, presence[i].Member, native)) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to get the native path of %s for member no.%u",
                          VP::DisplayTextOfBytes(path).c_str(), static_cast<unsigned>(i));
                return OPT_UNEXPECTED_ERROR;
            }
            if (VP::MakeSurePathExists(WidePath(native), wxString(), nullptr))
                presence[i].Presence = DirEmpty;
            else
                VPOPT_LOG(QX_LOG_ERROR, "Unable to create dir %s on a non-released member",
                          VP::DisplayTextOfBytes(path).c_str());
        }
        return OPT_SUCCESS;
    });
}

} // namespace VP_OPT
