// The folder clean-up's look at one folder: its subfolders cleaned first,
// then, member by member, whether the folder is absent, empty, holds files
// or holds only empty subfolders.
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_folder_cleanup.h"
#include "vpopt/vpopt_move_execution.h"
#include "vpopt_folder_paths.h"
#include "vpopt_log.h"

namespace VP_OPT {
// Works out, for one folder, what each member's copy holds, and supplies the path helpers the
// clean-up shares. The subfolders are cleaned first through DeleteEmptyDirectories, and their
// final records are folded into the folder's own. Only members whose state is still open are then
// read from disk, so the order of the two loops matters.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool NativeFolderPath(PoolImage& image, const std::string& pool_path, VP_MEMBER_HANDLE member,
                      std::string& native)
{
    // A listed member whose mount path is no mounted root is refused, or its bare mount-point
    // folder would be read and changed as if it were the member's disk.
    for (const PoolMember& candidate : image.Members)
        if (candidate.MemberHandle == member && !IsMountedFileSystemRoot(candidate.MountPath))
            return false;
    return image.Service->ConvertVirtualPathToNative(pool_path, image.PoolHandle, member, native);
}

OptimizeReturnCode DeleteEmptySubdirsAndDetermineMembersPresence(OptimizationThreadBase* thread,
                                                                 PoolImage& image,
                                                                 const PoolContents::DirNode& node,
                                                                 const std::string& path,
                                                                 DirPresenceList& presence)
{
    for (const auto& child : node.Children) {
        // The child gets the same members in the same order, so index i means one member in both
        // lists. The records are reset because earlier children may already have marked the
        // parent's.
        DirPresenceList child_presence = presence;
        for (auto& record : child_presence)
            record.Presence = NotChecked;
        OptimizeReturnCode code =
            DeleteEmptyDirectories(thread, image, *child, JoinPath(path, child->Name), child_presence);
        if (code != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to delete empty directories in subdir %s of dir %s",
                      VP::DisplayTextOfBytes(child->Name).c_str(), VP::DisplayTextOfBytes(path).c_str());
            return code;
        }
        // Files win over empty subfolders, whatever the order of the children. If a member has one
        // child DirEmpty and the next DirHoldsFiles, its record goes from DirHoldsEmptySubdirs to
        // DirHoldsFiles, and a later empty child cannot lower it. A DirAbsent child changes
        // nothing.
        for (std::size_t i = 0; i < presence.size(); ++i) {
            const std::uint32_t seen = child_presence[i].Presence;
            if (seen == DirHoldsFiles)
                presence[i].Presence = DirHoldsFiles;
            else if ((seen == DirEmpty || seen == DirHoldsEmptySubdirs) &&
                     presence[i].Presence != DirHoldsFiles)
                presence[i].Presence = DirHoldsEmptySubdirs;
        }
    }
    for (auto& record : presence) {
        // DirHoldsFiles is already final. DirHoldsEmptySubdirs is not, since files may lie
        // directly in the folder beside those subfolders.
        if (record.Presence != NotChecked && record.Presence != DirHoldsEmptySubdirs)
            continue;
        std::string native;
        if (!NativeFolderPath(image, path, record.Member, native)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get a native path for dir %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return OPT_UNEXPECTED_ERROR;
        }
        VP::NativeDir dir(WidePath(native));
        VP::NativeDir::FileAttributes entry;
        const int found = dir.GetFirstFile(entry, VP::NativeDir::FILTER_FILES | VP::NativeDir::FILTER_HIDDEN);
        switch (found) {
        case VP::NativeDir::NOT_FOUND:
            if (record.Presence == DirHoldsEmptySubdirs) {
                VPOPT_LOG(QX_LOG_ERROR, "Dir %s does not exist but we've discovered it has empty subdirs",
                          VP::DisplayTextOfBytes(native).c_str());
                return OPT_UNEXPECTED_ERROR;
            }
            record.Presence = DirAbsent;
            break;
        case VP::NativeDir::NO_MORE_ENTRIES:
            // No file was listed, so a record of DirHoldsEmptySubdirs stands and only an unchecked
            // one becomes DirEmpty.
            if (record.Presence == NotChecked)
                record.Presence = DirEmpty;
            break;
        case VP::NativeDir::ENTRY:
            record.Presence = DirHoldsFiles;
            break;
        default:
            VPOPT_LOG(QX_LOG_ERROR, "Error getting a file from path %s, error code = %d",
                      VP::DisplayTextOfBytes(native).c_str(), found);
            return OPT_UNEXPECTED_ERROR;
        }
    }
    return OPT_SUCCESS;
}

} // namespace VP_OPT
