// File and folder helpers of the vp library: pool mount points, questions
// about items, deletion of files and trees, tree sizes and statistics,
// creation of folders after a template, and copy and move with progress,
// cancellation and (optionally) the source's attributes.
//
// Paths are UTF-8 texts in wxString. Every helper logs in category vplib.
#pragma once

#include <string>

#include <wx/datetime.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_item_path.h"

namespace VP {

// Mount points: "<root>/Volumes/" plus one name (root from TALVEK_ROOT).
wxString OSXMountPointPrefix();
wxString OSXConstructPoolMountLocationFromPoolName(const wxString& name);
// The prefix, then a name that is not empty, holds no "/" and is not "." or "..".
bool OSXMountPointIsValid(const wxString& path);
bool MountPointIsValid(const wxString& path);
bool MountPointIsValid(const char* path); // false for null or text that is not UTF-8

// Questions about an item.
bool LinkExists(const wxString& path);     // lstat: the item is a symbolic link
bool FileIsReadonly(const wxString& path); // the locked flag (links followed)
bool OSXFileIsReadonly(const wxString& path);
bool FileIsHidden(const wxString& path); // a dot name or the hidden flag
bool OSXFileIsHidden(const wxString& path);
bool FileIsInUse(const wxString& path); // no test on this platform: always true
bool OSXFileIsInUse(const wxString& path);
// The item's own size (lstat); all ones when it cannot be read.
qx_ui64 GetFileSize(const wxString& path);
qx_result OSXGetFileSize(const char* path, qx_ui64& size);
wxDateTime GetFileModificationTime(const wxString& path); // invalid on failure
// The sum of the sizes of everything below the folder: links by their own
// size, never followed; folders of other mounted file systems not entered.
// All ones when a folder cannot be opened or a size cannot be read.
qx_ui64 GetDirTotalSize(const wxString& folder);

// Progress of the folder statistics: one folder's own counts.
typedef void (*FolderStatsProgress)(qx_ui64 files, qx_ui64 folders, qx_ui64 bytes, wxThread* thread);
// Adds the files, folders and bytes below `folder` to the non-null outputs
// (callers zero them). Stops early, answering true, when `thread` asks to.
bool GetFolderStats(const wxString& folder, qx_ui64* files, qx_ui64* folders, qx_ui64* bytes,
                    wxThread* thread, FolderStatsProgress progress);

// Changes.
bool MakeFileNonReadonly(const wxString& path);
bool OSXMakeFileNonReadonly(const wxString& path);
// unlink: failure QX_CODE_ACCESS_DENIED when refused with EACCES, else failure 0.
qx_result DeleteFile(const wxString& path);
qx_result OSXDeleteFile(const char* path);
qx_result DeleteDir(const wxString& path); // rmdir; the errno result
qx_result OSXDeleteDir(const char* path);
// Deletes the folder and everything below it. Links are removed, never
// followed; a folder where another file system is mounted is never entered,
// so it and its parents stay and the answer is a failure.
qx_result DeleteDirTree(const wxString& folder);
// The same, checking `thread` (may be null) before each entry: a stop leaves
// the rest in place and answers success QX_CODE_CANCELLED.
qx_result DeleteDirTree(const wxString& folder, wxThread* thread);
// Removes the folders below `folder` and the folder itself, as long as they
// hold nothing else; false when anything stays.
bool DeleteEmptyDirTree(const wxString& folder);
// Creates the missing folders of `folder` (mode 0755), each taking the
// attributes of the matching folder under `templateFolder` when that is not
// empty; *firstCreated names the topmost folder created.
bool MakeSurePathExists(const wxString& folder, const wxString& templateFolder, wxString* firstCreated);
// True when `relative` (a folder path below `root`) is reached from `root`
// without a link, a ".." or another file system in any component; a folder
// not made yet counts by the part of it that exists.
bool FolderIsBeneathWithoutLinks(const wxString& root, const wxString& relative);

// Copies a file, a link or a package. Flags: COPY_FILE_OVERWRITE replaces
// an existing destination (success QX_CODE_REPLACED_EXISTING); COPY_FILE_KEEP_ATTRIBUTES also
// gives the copy the source's mode, owner, group, flags and extended
// attributes (failure QX_CODE_ATTRIBUTES_NOT_PRESERVED when they cannot be read or set; never for a link).
qx_result CopyFile(const wxString& source, const wxString& destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data);
qx_result CopyFile(const char* source, const char* destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data);
// A verified move: copy (see CopyFile), then remove the source. A failure
// keeps the source and removes the copy; 179 when the source cannot be
// removed. A crash between the copy getting its name and the source's
// removal is finished or undone by RecoverInterruptedMoves.
qx_result MoveFile(const wxString& source, const wxString& destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data);
// Creates the destination's missing folders after `templateFolder`, then
// moves; on failure the created folders are removed again. A cancel answers
// success QX_CODE_CANCELLED.
qx_result MoveFilePreservingPathAttributes(const wxString& source, const wxString& destination,
                                           const wxString& templateFolder, CopyFileFlags flags,
                                           CopyProgressCallback callback, void* data);
// The same, for a caller that must tell others of the move before a crash
// may forget it: a successful move leaves its record in place and names it
// in `record` (empty after a failure); the caller drops it with
// ForgetMoveRecord once done. Until then recovery would finish the move and
// report it.
qx_result MoveFilePreservingPathAttributes(const wxString& source, const wxString& destination,
                                           const wxString& templateFolder, CopyFileFlags flags,
                                           CopyProgressCallback callback, void* data, std::string& record);
// The same for a move to a temporary name beside the item's own
// (`finalPath`): the record names it too, so that recovery gives a moved
// copy whose source is gone that name when nothing holds it.
qx_result MoveFilePreservingPathAttributes(const wxString& source, const wxString& destination,
                                           const wxString& templateFolder, CopyFileFlags flags,
                                           CopyProgressCallback callback, void* data,
                                           const wxString& finalPath, std::string& record);

} // namespace VP
