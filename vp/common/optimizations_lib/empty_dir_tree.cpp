// Moving an empty folder tree from one member to another: the destination
// folders are made after the source's (mode, owner, group, user.*
// attributes), the subfolders go first, and each source folder is removed
// with rmdir only, under the pool driver's lock of its pool path.
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_folder_cleanup.h"
#include "vpopt_folder_paths.h"
#include "vpopt_log.h"

namespace VP_OPT {
namespace {

// Names of the source's subfolders, taken whole before any is moved away;
// the listing ends at the first answer that is not an entry.
void ListSubfolders(const std::string& folder, std::vector<std::string>& names)
{
    VP::NativeDir dir(WidePath(folder));
    VP::NativeDir::FileAttributes entry;
    int found = dir.GetFirstFile(entry, VP::NativeDir::FILTER_FOLDERS | VP::NativeDir::FILTER_HIDDEN);
    for (; found == VP::NativeDir::ENTRY; found = dir.GetNextFile(entry))
        if (entry.IsDirectory)
            names.push_back(PathBytes(entry.Name));
}

} // namespace

OptimizeReturnCode MoveEmptyDirTree(const std::string& source, const std::string& destination,
                                    const std::string& pool_path, PoolImage& image)
{
    if (!VP::MakeSurePathExists(WidePath(destination), WidePath(source), nullptr)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create dir %s", VP::DisplayTextOfBytes(destination).c_str());
        return OPT_UNEXPECTED_ERROR;
    }
    std::vector<std::string> subfolders;
    ListSubfolders(source, subfolders);
    for (const std::string& name : subfolders) {
        OptimizeReturnCode code = MoveEmptyDirTree(JoinPath(source, name), JoinPath(destination, name),
                                                   JoinPath(pool_path, name), image);
        if (code != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move subtree %s of dir %s",
                      VP::DisplayTextOfBytes(name).c_str(), VP::DisplayTextOfBytes(source).c_str());
            return code;
        }
    }
    if (!image.Service->LockFileInDriver(pool_path)) {
        VPOPT_LOG(QX_LOG_INFO, "Unable to lock dir '%s' in driver, it will not be moved",
                  VP::DisplayTextOfBytes(pool_path).c_str());
        return OPT_FOLDER_NOT_LOCKABLE;
    }
    OptimizeReturnCode code = OPT_SUCCESS;
    if (qx_failed(VP::OSXDeleteDir(source.c_str()))) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to remove dir %s", VP::DisplayTextOfBytes(source).c_str());
        code = OPT_UNEXPECTED_ERROR;
    } else if (!image.Service->RevalidateFileInDriver(pool_path, image.PoolHandle, true)) {
        VPOPT_LOG(QX_LOG_WARNING, "Unable to make the driver revalidate its handles for dir '%s'",
                  VP::DisplayTextOfBytes(pool_path).c_str());
    }
    image.Service->UnlockFileInDriver(pool_path);
    return code;
}

OptimizeReturnCode MoveEmptyDirTreeToMember(PoolImage& image, const std::string& path,
                                            DirPresenceList& presence, std::uint32_t from, std::uint32_t to)
{
    std::string source, destination;
    if (!NativeFolderPath(image, path, presence[from].Member, source)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the native source path");
        return OPT_UNEXPECTED_ERROR;
    }
    if (!NativeFolderPath(image, path, presence[to].Member, destination)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the native destination path");
        return OPT_UNEXPECTED_ERROR;
    }
    OptimizeReturnCode code = MoveEmptyDirTree(source, destination, path, image);
    if (code != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to move the the empty dirs");
        return code;
    }
    presence[from].Presence = DirAbsent;
    if (presence[to].Presence == DirAbsent || presence[to].Presence == DirEmpty)
        presence[to].Presence = DirHoldsEmptySubdirs;
    return OPT_SUCCESS;
}

} // namespace VP_OPT
