// The move of a pool item from one member to another: locked in the pool
// file system for the whole move, so users of the pool never see it half
// moved, then revalidated and announced before it is let go.
#include <sys/stat.h>

#include "client_internal.h"
#include "pool_path_parts.h"
#include "vplib/vp_client.h"
#include "vplib/vp_driver_lock.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_move_recovery.h"
#include "vplib/vp_pool_items.h"

using namespace talvek::vplib::client;

namespace {

constexpr const char* kFn = "svc_MoveFileToAnotherVolumeInPool";

// The native path of the pool item on `member`, whose folder must be reached
// from the member's root without links.
bool native_on(const wxString& poolPath, void* pool, void* member, wxString& native, const char* failure)
{
    wxString mount;
    wxString rest;
    if (!VP::svc_GetVolumeMountPoint(member, mount) ||
        !VP::svc_ConvertVirtualPathToNative(poolPath, pool, mount, native) ||
        !part_below(native, mount, rest)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, kFn, failure, VP::DisplayTextOfPath(poolPath).c_str());
        return false;
    }
    if (!VP::FolderIsBeneathWithoutLinks(mount, parent_of(rest))) {
        VP_CLIENT_LOG(QX_LOG_ERROR, kFn, "The folder of \"%s\" is reached through a link or another volume",
                      VP::DisplayTextOfPath(native).c_str());
        VP_CLIENT_LOG(QX_LOG_ERROR, kFn, failure, VP::DisplayTextOfPath(poolPath).c_str());
        return false;
    }
    return true;
}

} // namespace

bool VP::svc_MoveFileToAnotherVolumeInPool(const wxString& poolPath, void* pool, void* fromMember,
                                           void* toMember, CopyFileFlags flags, unsigned& result,
                                           CopyProgressCallback progress, void* data)
{
    const std::string path = VP::BytesFromPath(poolPath);
    if (fromMember == toMember) {
        result = qx_success();
        return true;
    }
    wxString source;
    wxString destination;
    if (!native_on(poolPath, pool, fromMember, source, "Unable to get the native source path of file %s") ||
        !native_on(poolPath, pool, toMember, destination,
                   "Unable to get the native destination path of file %s")) {
        result = qx_error(QX_CODE_UNEXPECTED);
        return false;
    }

    const bool package = VP::OSXPathIsPackagedDir(poolPath);
    // A folder the move makes on the destination member is new to the pool
    // file system too: until it looks again the item is missing from its
    // folder's listing.
    struct stat folder;
    const bool folder_made = ::lstat(VP::BytesFromPath(parent_of(destination)).c_str(), &folder) != 0;
    const wxString pool_folder = parent_of(poolPath);
    // The move's record stays until the pool file system was told: a crash
    // before that leaves recovery to tell it.
    std::string record;
    const bool locked = VP::MoveWhileLocked(
        poolPath, package, pool, kFn,
        [&] {
            const qx_result r = VP::MoveFilePreservingPathAttributes(source, destination, pool_folder, flags,
                                                                     progress, data, record);
            result = r;
            if (qx_failed(r))
                VP_CLIENT_LOG(QX_LOG_ERROR, kFn, "Attributes preserving move failed Result is %_r (%_z)", &r,
                              &r);
            return qx_succeeded(r);
        },
        [&] {
            if (folder_made) {
                const VP::DriverLock folder_lock(pool_folder);
                if (folder_lock.Held())
                    VP::AnnounceChanged(pool_folder, pool, kFn);
            }
            VP::ForgetMoveRecord(record);
        });
    if (!locked) {
        if (package)
            VP_CLIENT_LOG(QX_LOG_INFO, kFn, "Unable to lock entire dir '%s' in driver, it will not be moved",
                          VP::DisplayTextOfBytes(path).c_str());
        else
            VP_CLIENT_LOG(QX_LOG_INFO, kFn, "Unable to lock file '%s' in driver, it will not be moved",
                          VP::DisplayTextOfBytes(path).c_str());
        result = qx_error(QX_CODE_SHARING_VIOLATION);
        return false;
    }
    return qx_succeeded(result);
}
