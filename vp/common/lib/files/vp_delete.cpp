/*
 * Removes single files, empty directories and whole trees. The wxString forms turn the path into
 * bytes with Bytes and pass those on, so the system calls work on the name's bytes. Tree removal
 * splits off the last path component and hands RemoveTreeAt an open parent directory plus that
 * name. DeleteEmptyDirTree instead recurses by path and relies on rmdir refusing a folder that
 * still holds something.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "copy_engine.h"
#include "files_internal.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_native_dir.h"

namespace VP {

using files_internal::Bytes;

qx_result OSXDeleteFile(const char* path)
{
    if (::unlink(path) == 0)
        return qx_success();
    // Saved before logging, because the log call may itself change errno.
    int error = errno;
    VPF_LOG(QX_LOG_WARNING, "Unable to unlink file '%s' Result is %d", path, error);
    return qx_error(error == EACCES ? QX_CODE_ACCESS_DENIED : QX_CODE_GENERIC);
}

qx_result DeleteFile(const wxString& path)
{
    return OSXDeleteFile(Bytes(path).c_str());
}

qx_result OSXDeleteDir(const char* path)
{
    if (::rmdir(path) == 0)
        return qx_success();
    int error = errno;
    VPF_LOG(QX_LOG_WARNING, "Unable to remove directory '%s' Result is %d", path, error);
    return qx_errno_to_result(error);
}

qx_result DeleteDir(const wxString& path)
{
    return OSXDeleteDir(Bytes(path).c_str());
}

qx_result DeleteDirTree(const wxString& folder)
{
    return DeleteDirTree(folder, nullptr);
}

qx_result DeleteDirTree(const wxString& folder, wxThread* thread)
{
    std::string path = Bytes(folder);
    // "/a/b//" becomes "/a/b", giving parent "/a" and name "b"; "b" alone gets parent "." and "/b"
    // gets "/". The root keeps its single slash, ends up with an empty name and is refused below.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    FileDescriptor parent_fd(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (name.empty() || name == "." || name == ".." || !parent_fd.IsOk()) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(path).c_str());
        return qx_error(QX_CODE_SOURCE_NOT_REMOVED);
    }
    return files_internal::RemoveTreeAt(parent_fd, name.c_str(), path, thread);
}

bool DeleteEmptyDirTree(const wxString& folder)
{
    if (folder.empty())
        return true;
    // The names are collected and dir leaves its scope before the recursion, so the listing is not
    // being walked while its folder changes.
    std::vector<wxString> subfolders;
    {
        NativeDir dir(folder);
        NativeDirBase::FileAttributes entry;
        int answer = dir.GetFirstFile(entry, NativeDirBase::FILTER_FOLDERS);
        if (answer == NativeDirBase::NOT_FOUND || answer == NativeDirBase::FAILURE)
            VPF_LOG(QX_LOG_ERROR, "Unable to open dir %s", DisplayTextOfPath(folder).c_str());
        for (; answer == NativeDirBase::ENTRY; answer = dir.GetNextFile(entry))
            subfolders.push_back(entry.Name);
    }
    for (const wxString& name : subfolders) {
        const wxString sub = GetItemFullPath(folder, name);
        if (!DeleteEmptyDirTree(sub)) {
            VPF_LOG(QX_LOG_ERROR, "Unable to delete subtree %s", DisplayTextOfPath(sub).c_str());
            return false;
        }
    }
    // A file left in the folder is not among the names above but makes rmdir fail. The false then
    // travels up through the recursion, and subfolders already removed stay removed.
    if (::rmdir(Bytes(folder).c_str()) != 0) {
        VPF_LOG(QX_LOG_ERROR, "Unable to remove dir %s", DisplayTextOfPath(folder).c_str());
        return false;
    }
    return true;
}

} // namespace VP
