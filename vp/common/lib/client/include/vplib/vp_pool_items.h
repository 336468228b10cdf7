// The client API's operations on single items of a mounted pool: pool paths
// mapped onto members and back, which member holds an item, a folder's
// counts on one member, the driver's locks, revalidation and events for a
// path, and the move of an item from one member to another.
//
// A pool path is a full path under the pool's current mount point; a native
// path is the same item under a member's mount point. Prefixes are compared
// by whole path components, and a path whose part below the mount point
// holds a "." or ".." component is refused by every function here.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include "qx/qx_guid.h"
#include "vplib/vp_copy.h"

class wxThread;

namespace VP {

bool svc_ConvertVirtualPathToNative(const wxString& poolPath, void* pool, const wxString& memberMountPoint,
                                    wxString& nativePath);
bool svc_ConvertVirtualPathToNative(const wxString& poolPath, void* pool, void* member, wxString& nativePath);
// Refuses an offline member (empty mount point).
bool svc_ConvertNativePathToVirtual(const wxString& nativePath, void* pool, void* member, wxString& poolPath);

// An item whose name starts with the member's own GUID counts as present
// without a look. memberGuid and pool may be null (read from the service).
bool svc_IsItemOnVolume(void* member, const wxString& poolPath, bool& present, const QXGUID* memberGuid,
                        void* pool);
// The one online member holding the item; null for none or several.
bool svc_GetVolumeForItem(void* pool, const wxString& poolPath, void** member);
bool svc_GetFolderStatsForVolume(void* pool, void* member, const wxString& poolFolder,
                                 unsigned long long* files, unsigned long long* folders,
                                 unsigned long long* bytes, wxThread* thread,
                                 void (*progress)(unsigned long long files, unsigned long long folders,
                                                  unsigned long long bytes, wxThread* thread));

// Locks every entry below the pool folder, each folder after its contents,
// appending each locked path to `locked`. One refusal unlocks everything in
// `locked`, empties it and answers false.
bool svc_LockEntireDirInDriver(const wxString& poolFolder, wxArrayString& locked);
// Unlocks every listed path; always true.
bool svc_UnlockEntireDirInDriver(const wxArrayString& locked);
// Event types of the file-system event stream the clients send.
enum : int { FS_EVENT_DELETED = 1, FS_EVENT_CONTENT_CHANGED = 4 };
bool svc_GenerateFSEventForFile(const wxString& poolPath, int eventType, bool alreadyLocked);
// The pool's root is refused.
bool svc_RevalidateFileInDriver(const wxString& poolPath, void* pool, bool alreadyLocked);
// The same with the pool's mount point and GUID already read: one call.
bool svc_RevalidateFileInDriver(const wxString& poolPath, const wxString& poolMountPoint,
                                const QXGUID& poolGuid, bool alreadyLocked);

// Locks the item (a package as a whole tree), moves it with
// MoveFilePreservingPathAttributes, revalidates and posts "content changed"
// for each locked path, and unlocks on every way out. `result`: the move's
// result; failure QX_CODE_SHARING_VIOLATION when a lock was refused, QX_CODE_UNEXPECTED when a path cannot be
// mapped or reaches its member through a link.
bool svc_MoveFileToAnotherVolumeInPool(const wxString& poolPath, void* pool, void* fromMember, void* toMember,
                                       CopyFileFlags flags, unsigned& result, CopyProgressCallback progress,
                                       void* data);

} // namespace VP
