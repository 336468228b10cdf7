// Pool paths mapped onto members and back, which member holds an item, and
// a pool folder's counts on one member.
#include <sys/stat.h>

#include <wx/filename.h>

#include "client_internal.h"
#include "platform/path_components.h"
#include "pool_path_parts.h"
#include "vplib/vp_client.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_text_forms.h"

using namespace talvek::vplib::client;

namespace {

// `path` moved from below `from` to below `to`. `not_below` is the failure
// text (path, mount point); ".." below a mount point would name an item
// outside it, so "." and ".." components are refused.
bool rebase(const char* fn, const wxString& path, const wxString& from, const wxString& to, wxString& out,
            const char* not_below)
{
    // part_below strips the old mount point and GetItemFullPath puts the remainder below the new
    // one: from /mnt/pool to /mnt/d1, /mnt/pool/a/b becomes /mnt/d1/a/b. Only text is handled, so
    // the item need not exist, and out is written only after both checks pass.
    wxString rest;
    if (!part_below(path, from, rest)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, not_below, VP::DisplayTextOfPath(path).c_str(),
                      VP::DisplayTextOfPath(from).c_str());
        return false;
    }
    // Only the part below the mount point is examined, since that is the part carried over to the
    // other root.
    if (talvek::has_dot_component(rest.utf8_string())) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "The path \"%s\" holds a \".\" or \"..\" component",
                      VP::DisplayTextOfPath(path).c_str());
        return false;
    }
    out = VP::GetItemFullPath(to, rest);
    return true;
}

} // namespace

// Does the mapping for both overloads. It takes the member's mount point as text, which suits a
// caller that has already looked it up; nativePath is set only on success.
bool VP::svc_ConvertVirtualPathToNative(const wxString& poolPath, void* pool,
                                        const wxString& memberMountPoint, wxString& nativePath)
{
    const char* fn = "svc_ConvertVirtualPathToNative";
    wxString mount;
    if (!VP::svc_GetPoolMountPoint(pool, mount)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the mount point of the given pool");
        return false;
    }
    // An offline member has an empty mount point. Joining the remainder to it would give a path
    // that lies on no member, so it is refused before rebase runs.
    if (memberMountPoint.empty()) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                      "The native volume is missing, unable to construct native path for item \"%s\"",
                      VP::DisplayTextOfPath(poolPath).c_str());
        return false;
    }
    return rebase(fn, poolPath, mount, memberMountPoint, nativePath,
                  "The virtual path \"%s\" doesn't start with the pool mount point \"%s\"");
}

// Looks up the member's mount point and hands over to the overload above. A failed lookup is
// reported here, while a lookup that succeeds with an empty mount point is refused there.
bool VP::svc_ConvertVirtualPathToNative(const wxString& poolPath, void* pool, void* member,
                                        wxString& nativePath)
{
    wxString mount;
    if (!VP::svc_GetVolumeMountPoint(member, mount)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, "svc_ConvertVirtualPathToNative",
                      "Unable to get the mount point of the native volume");
        return false;
    }
    return VP::svc_ConvertVirtualPathToNative(poolPath, pool, mount, nativePath);
}

// The reverse mapping: the same rebase with the two mount points swapped. Both must be known
// first, and poolPath is left alone on failure.
bool VP::svc_ConvertNativePathToVirtual(const wxString& nativePath, void* pool, void* member,
                                        wxString& poolPath)
{
    const char* fn = "svc_ConvertNativePathToVirtual";
    wxString pool_mount;
    wxString member_mount;
    if (!VP::svc_GetPoolMountPoint(pool, pool_mount)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the mount point of the given pool");
        return false;
    }
    if (!VP::svc_GetVolumeMountPoint(member, member_mount)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the mount point of the given volume");
        return false;
    }
    // An offline member's empty mount point would claim every path.
    if (member_mount.empty()) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                      "The native volume is missing, unable to construct virtual path for item \"%s\"",
                      VP::DisplayTextOfPath(nativePath).c_str());
        return false;
    }
    return rebase(fn, nativePath, member_mount, pool_mount, poolPath,
                  "The native path \"%s\" doesn't start with the volume mount point \"%s\"");
}

// The return value says whether the question could be answered, and present holds the answer only
// when it is true. memberGuid and pool are optional: passing them saves a lookup, and null makes
// the function fetch them from the member when needed.
bool VP::svc_IsItemOnVolume(void* member, const wxString& poolPath, bool& present, const QXGUID* memberGuid,
                            void* pool)
{
    const char* fn = "svc_IsItemOnVolume";
    QXGUID named;
    // GetName gives the last component without its extension. When that begins with this member's
    // own GUID, the item counts as present without a look at the disk.
    if (VP::StringStartsWithGUID(wxFileName(poolPath).GetName(), &named)) {
        QXGUID own;
        if (memberGuid != nullptr) {
            own = *memberGuid;
        } else if (!VP::svc_GetVolumeGUID(member, &own)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the guid of volume %p", member);
            return false;
        }
        // A GUID that differs settles nothing, so the item is then looked for on disk like any
        // other name.
        if (qx_guid_equal(&named, &own)) {
            present = true;
            return true;
        }
    }
    // pool is a by-value parameter, so filling it in here does not reach the caller.
    if (pool == nullptr && !VP::svc_GetVolumeParentPool(member, &pool)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the pool of the given volume");
        return false;
    }
    wxString native;
    if (!VP::svc_ConvertVirtualPathToNative(poolPath, pool, member, native)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the native path of item %s",
                      VP::DisplayTextOfPath(poolPath).c_str());
        return false;
    }
    // A file, a folder or a link (also one whose target is missing).
    struct stat st;
    // Every lstat error reads as absent, and the function still returns true.
    present = ::lstat(VP::BytesFromPath(native).c_str(), &st) == 0;
    return true;
}

// Finds the one member that holds the item. True with a null *member means that no online member
// has it or that several do, as with a folder spread over two members. Read *member only after
// true, because a failure later in the walk can leave an earlier find in it.
bool VP::svc_GetVolumeForItem(void* pool, const wxString& poolPath, void** member)
{
    const char* fn = "svc_GetVolumeForItem";
    if (member == nullptr) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Null pointer passed as an output handle");
        return false;
    }
    *member = nullptr;
    // The walk's cursor: null asks for the first member, each call moves it on from the current
    // one, and null coming back ends the walk. A continue below therefore goes on to the next
    // member.
    void* at = nullptr;
    for (;;) {
        if (!VP::svc_GetVolumeFromPool(pool, &at)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the volumes from the given pool %p", pool);
            return false;
        }
        if (at == nullptr)
            return true;
        wxString mount;
        if (!VP::svc_GetVolumeMountPoint(at, mount)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get volume %p mount point", at);
            return false;
        }
        // Without this skip, the path conversion would refuse the empty mount point and one
        // offline member could fail the whole lookup.
        if (mount.empty())
            continue; // offline
        bool present = false;
        if (!VP::svc_IsItemOnVolume(at, poolPath, present, nullptr, nullptr)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to determine if the item is on the current volume");
            return false;
        }
        if (!present)
            continue;
        // A first find does not end the walk, since only the remaining members can show that it is
        // the sole one. A second find settles the matter and stops it.
        if (*member != nullptr) {
            *member = nullptr; // on several members: none is the one
            return true;
        }
        *member = at;
    }
}

// Counts what this one member holds of the pool folder, so a folder spread over several members
// needs a call for each. The conversion works on text alone; a folder the member lacks is noticed
// only by svc_GetFolderStats, which fails for a missing path.
bool VP::svc_GetFolderStatsForVolume(void* pool, void* member, const wxString& poolFolder,
                                     unsigned long long* files, unsigned long long* folders,
                                     unsigned long long* bytes, wxThread* thread,
                                     void (*progress)(unsigned long long files, unsigned long long folders,
                                                      unsigned long long bytes, wxThread* thread))
{
    const char* fn = "svc_GetFolderStatsForVolume";
    wxString native;
    if (!VP::svc_ConvertVirtualPathToNative(poolFolder, pool, member, native)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the native path of folder %s",
                      VP::DisplayTextOfPath(poolFolder).c_str());
        return false;
    }
    if (!VP::svc_GetFolderStats(native, files, folders, bytes, thread, progress)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the folder stats for volume %p", member);
        return false;
    }
    return true;
}
