/*
 * Counts the files, folders and bytes below a folder, one level at a time. Each call lists its own
 * folder completely, adds the results to the caller's counters, reports them and then descends.
 * The counters are added to and not reset, so the caller must initialise them.
 */
#include <vector>

#include "files_internal.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_native_dir.h"

namespace VP {

using files_internal::Bytes;

namespace {

bool StopAsked(wxThread* thread)
{
    // Without a thread there is nothing to stop. TestDestroy has to be called from the thread it
    // belongs to, so callers pass the one they run on.
    if (thread && thread->TestDestroy()) {
        VPF_LOG(QX_LOG_DEBUG, "User aborted stats gathering");
        return true;
    }
    return false;
}

} // namespace

bool GetFolderStats(const wxString& folder, qx_ui64* files, qx_ui64* folders, qx_ui64* bytes,
                    wxThread* thread, FolderStatsProgress progress)
{
    qx_ui64 own_files = 0, own_folders = 0, own_bytes = 0;
    std::vector<wxString> subfolders;
    NativeDir dir(folder);
    NativeDirBase::FileAttributes entry;
    int answer = dir.GetFirstFile(entry, NativeDirBase::FILTER_FILES | NativeDirBase::FILTER_FOLDERS |
                                             NativeDirBase::FILTER_HIDDEN);
    for (; answer == NativeDirBase::ENTRY; answer = dir.GetNextFile(entry)) {
        // A stop returns true like a finished run, and this folder's partial counts are dropped.
        if (StopAsked(thread))
            return true;
        if (entry.IsDirectory) {
            ++own_folders;
            subfolders.push_back(entry.Name);
        } else {
            ++own_files;
            own_bytes += entry.Size;
        }
    }
    if (answer != NativeDirBase::NO_MORE_ENTRIES) {
        VPF_LOG(QX_LOG_ERROR, "Unable to traverse all files in directory %s, status = %d",
                DisplayTextOfPath(folder).c_str(), answer);
        return false;
    }
    if (files)
        *files += own_files;
    if (folders)
        *folders += own_folders;
    if (bytes)
        *bytes += own_bytes;
    // The callback gets this folder's own numbers, not running totals: 3 files here and 2 in a
    // subfolder arrive as 3, then 2.
    if (progress)
        progress(own_files, own_folders, own_bytes, thread);

    bool ok = true;
    for (const wxString& name : subfolders) {
        if (StopAsked(thread))
            return true;
        const wxString sub = GetItemFullPath(folder, name);
        if (!GetFolderStats(sub, files, folders, bytes, thread, progress)) {
            VPF_LOG(QX_LOG_ERROR, "Unable to get folder stats for subdir %s", DisplayTextOfPath(sub).c_str());
            // A failed subfolder makes the result false, but its siblings are still counted.
            ok = false;
        }
    }
    return ok;
}

} // namespace VP
