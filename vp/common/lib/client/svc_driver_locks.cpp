// The pool file system's locks, revalidation and events for pool paths:
// whole folder trees locked item by item, each folder after its contents.
#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "client_internal.h"
#include "platform/path_components.h"
#include "pool_path_parts.h"
#include "vplib/vp_client.h"
#include "vplib/vp_driver_lock.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_service_rpc.h"

using namespace talvek::vplib::client;

namespace {

// Undoes every lock of the walk: the list is shared by every level, so the
// outer levels then find it empty.
bool give_up(wxArrayString& locked)
{
    VP::svc_UnlockEntireDirInDriver(locked);
    // Paths that were in the list before the walk began are unlocked and dropped here as well.
    locked.Clear();
    return false;
}

// The names in `folder`, read whole before any is locked. False when it
// cannot be opened.
bool names_in(const wxString& folder, std::vector<std::string>& names)
{
    // The pointer closes the directory on every way out, and it skips closedir for null, so a
    // failed opendir needs no cleanup.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(VP::BytesFromPath(folder).c_str()), ::closedir);
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Copied, because a later readdir may reuse the entry's storage.
        const std::string name = entry->d_name;
        // Following "." would recurse into the same folder without end, and ".." would climb out
        // of the tree.
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return true;
}

// Appends each path once it is locked. For a folder A with file f and sub-folder B holding g, read
// in that order, the list becomes A/f, A/B/g, A/B, A.
bool lock_tree(const wxString& folder, wxArrayString& locked)
{
    const char* fn = "svc_LockEntireDirInDriver";
    std::vector<std::string> names;
    if (!names_in(folder, names)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Unable to open dir %s in order to lock it's entries.",
                      VP::DisplayTextOfPath(folder).c_str());
        return false;
    }
    for (const std::string& name : names) {
        const wxString path = VP::GetItemFullPath(folder, VP::PathFromBytes(name));
        struct stat st;
        // lstat does not follow links, so a link to a folder is locked as one item and cannot lead
        // the walk out of the tree or round in a loop. If lstat fails, the item is treated as a
        // file and the lock call decides.
        const bool is_folder = ::lstat(VP::BytesFromPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // A sub-folder that fails has undone everything already; one that
        // could not even be listed has not, so the list is undone here too.
        if (is_folder ? !lock_tree(path, locked) : !VP::svc_LockFileInDriver(path))
            return give_up(locked);
        // A sub-folder has added itself at the end of its own lock_tree call; adding it again
        // would unlock it twice.
        if (!is_folder)
            locked.Add(path);
    }
    if (!VP::svc_LockFileInDriver(folder))
        return give_up(locked);
    locked.Add(folder);
    return true;
}

// True means the path must be refused, so callers return false on it.
bool refuse_dots(const char* fn, const wxString& path)
{
    if (!talvek::has_dot_component(path.utf8_string()))
        return false;
    VP_CLIENT_LOG(QX_LOG_ERROR, fn, "The path \"%s\" holds a \".\" or \"..\" component",
                  VP::DisplayTextOfPath(path).c_str());
    return true;
}

} // namespace

// Pass an empty list: on success it holds what svc_UnlockEntireDirInDriver needs later, and when
// an item fails to lock everything in it is unlocked.
bool VP::svc_LockEntireDirInDriver(const wxString& poolFolder, wxArrayString& locked)
{
    if (refuse_dots("svc_LockEntireDirInDriver", poolFolder))
        return false;
    return lock_tree(poolFolder, locked);
}

// A failed unlock is only logged and the loop goes on, so one item does not keep the rest locked.
// The answer is true even then.
bool VP::svc_UnlockEntireDirInDriver(const wxArrayString& locked)
{
    for (const wxString& path : locked)
        if (!VP::svc_UnlockFileInDriver(path))
            VP_CLIENT_LOG(QX_LOG_WARNING, "svc_UnlockEntireDirInDriver", "Unable to unlock locked file '%s'.",
                          VP::DisplayTextOfPath(path).c_str());
    return true;
}

bool VP::svc_GenerateFSEventForFile(const wxString& poolPath, int eventType, bool alreadyLocked)
{
    const char* fn = "svc_GenerateFSEventForFile";
    const std::string path = VP::BytesFromPath(poolPath);
    if (refuse_dots(fn, poolPath))
        return false;
    VP::DriverLock lock; // unless the caller holds it already
    // With alreadyLocked set, the lock object stays unused and the caller's own lock must last
    // until the service call returns.
    if (!alreadyLocked && !lock.LockFile(poolPath)) {
        VP_CLIENT_LOG(QX_LOG_INFO, fn, "Unable to lock file '%s' prior to generating event %d for it",
                      VP::DisplayTextOfBytes(path).c_str(), eventType);
        return false;
    }
    const qx_result r = vp_rpc_GenerateFSEventForFile(ctx(), path.c_str(), eventType);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Unable to generate event %d for file '%s' Result is %_r (%_z)",
                      eventType, VP::DisplayTextOfBytes(path).c_str(), &r, &r);
        return false;
    }
    return true;
}

// Looks up the mount point and GUID, then hands over to the overload below. If either lookup
// fails, nothing has been locked yet.
bool VP::svc_RevalidateFileInDriver(const wxString& poolPath, void* pool, bool alreadyLocked)
{
    const char* fn = "svc_RevalidateFileInDriver";
    wxString mount;
    if (!VP::svc_GetPoolMountPoint(pool, mount)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Unable to get the mount point of pool %p", pool);
        return false;
    }
    QXGUID guid;
    if (!VP::svc_GetPoolGUID(pool, &guid)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Unable to get pool's GUID");
        return false;
    }
    return VP::svc_RevalidateFileInDriver(poolPath, mount, guid, alreadyLocked);
}

bool VP::svc_RevalidateFileInDriver(const wxString& poolPath, const wxString& poolMountPoint,
                                    const QXGUID& poolGuid, bool alreadyLocked)
{
    const char* fn = "svc_RevalidateFileInDriver";
    const std::string path = VP::BytesFromPath(poolPath);
    wxString rest;
    if (!part_below(poolPath, poolMountPoint, rest)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn,
                      "The virtual path of file '%s' doesn't start with the pool's mount point '%s'",
                      VP::DisplayTextOfBytes(path).c_str(), VP::DisplayTextOfPath(poolMountPoint).c_str());
        return false;
    }
    // Only the part below the mount point is checked for dots.
    if (refuse_dots(fn, rest))
        return false;
    // The service gets the path without its leading slash: a rest of "/a/b" is sent as "a/b".
    const std::string relative = VP::BytesFromPath(rest.StartsWith("/") ? rest.Mid(1) : rest);
    // A rest of "/" also ends up empty here, so the mount point itself is refused.
    if (relative.empty()) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Root's path passed for revalidation?");
        return false;
    }
    VP::DriverLock lock; // unless the caller holds it already
    // The lock takes the full path, while the revalidation call takes the relative one plus the
    // pool's GUID.
    if (!alreadyLocked && !lock.LockFile(poolPath)) {
        VP_CLIENT_LOG(QX_LOG_INFO, fn, "Unable to lock file '%s' prior to revalidating its handle",
                      VP::DisplayTextOfBytes(path).c_str());
        return false;
    }
    const qx_result r = vp_rpc_RevalidateFileInDriver(ctx(), relative.c_str(), &poolGuid);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Unable to revalidate the handles of file '%s' Result is %_r (%_z)",
                      VP::DisplayTextOfBytes(relative).c_str(), &r, &r);
        return false;
    }
    return true;
}
