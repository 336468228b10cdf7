/*
 * Answers questions about one path, such as its locked or hidden flag, size and modification time,
 * and can clear the locked flag. The wxString functions convert the path to bytes and work with
 * system calls and the flag word kept by ReadFileFlags and WriteFileFlags. Failures are mostly
 * turned into a plain answer: false, an invalid date, or the largest 64-bit number for a size.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/log.h>

#include "copy_engine.h"
#include "files_internal.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"

namespace VP {

using files_internal::Bytes;

bool LinkExists(const wxString& path)
{
    struct stat st;
    // lstat looks at the link itself, so a link whose target is missing still counts.
    return ::lstat(Bytes(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool OSXFileIsReadonly(const wxString& path)
{
    const std::string bytes = Bytes(path);
    qx_ui32 flags = 0;
    qx_result r = ReadFileFlags(bytes.c_str(), flags);
    if (qx_failed(r)) {
        if (LinkExists(path))
            return false; // a link whose target is gone
        VPF_LOG(QX_LOG_INFO, "Unable to get info for path %s, error code = %d",
                DisplayTextOfBytes(bytes).c_str(), qx_result_to_errno(r));
        return false;
    }
    // Only the locked flag decides; permission bits are not consulted.
    return (flags & FILE_FLAG_LOCKED) != 0;
}

bool FileIsReadonly(const wxString& path)
{
    return OSXFileIsReadonly(path);
}

bool OSXFileIsHidden(const wxString& path)
{
    wxFileName name(path);
    // A path ending in a slash has an empty name part, so it is answered with false.
    if (!name.IsOk() || name.GetName().empty()) {
        VPF_LOG(QX_LOG_WARNING, "Unable to construct a wxFileName from path %s or file name is empty",
                DisplayTextOfPath(path).c_str());
        return false;
    }
    // A leading dot is enough, so such a name is hidden without the file being looked up.
    if (name.GetName().StartsWith(wxS(".")))
        return true;
    const std::string bytes = Bytes(path);
    qx_ui32 flags = 0;
    struct stat st;
    if (::stat(bytes.c_str(), &st) != 0) {
        if (!LinkExists(path))
            VPF_LOG(QX_LOG_INFO, "Unable to get the stats of file %s, error code = %d",
                    DisplayTextOfBytes(bytes).c_str(), errno);
        return false;
    }
    if (qx_failed(ReadFileFlags(bytes.c_str(), flags)))
        return false;
    return (flags & FILE_FLAG_HIDDEN) != 0;
}

bool FileIsHidden(const wxString& path)
{
    return OSXFileIsHidden(path);
}

bool OSXFileIsInUse(const wxString&)
{
    return true;
}

bool FileIsInUse(const wxString& path)
{
    return OSXFileIsInUse(path);
}

qx_result OSXGetFileSize(const char* path, qx_ui64& size)
{
    struct stat st;
    // For a symbolic link this gives the size of the link itself, which is the length of its
    // target text.
    if (::lstat(path, &st) != 0)
        return qx_errno_to_result(errno);
    size = static_cast<qx_ui64>(st.st_size);
    return qx_success();
}

qx_ui64 GetFileSize(const wxString& path)
{
    const std::string bytes = Bytes(path);
    qx_ui64 size = 0;
    qx_result r = OSXGetFileSize(bytes.c_str(), size);
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to get the size of file %s Result is %_r (%_z)",
                DisplayTextOfBytes(bytes).c_str(), &r, &r);
        // The all-ones value marks failure, as 0 is a valid size. Callers must test for it before
        // adding sizes up.
        return ~0ull;
    }
    return size;
}

wxDateTime GetFileModificationTime(const wxString& path)
{
    // By the path's bytes: wx's own file functions cannot reach a name that
    // is not UTF-8.
    struct stat st;
    // Unlike the size above, the time of a link is that of its target, in whole seconds.
    if (::stat(Bytes(path).c_str(), &st) != 0) {
        VPF_LOG(QX_LOG_ERROR, "Unable to get modification time of file %s", DisplayTextOfPath(path).c_str());
        return wxDateTime();
    }
    return wxDateTime(static_cast<time_t>(st.st_mtim.tv_sec));
}

qx_ui64 GetDirTotalSize(const wxString& folder)
{
    const std::string bytes = Bytes(folder);
    FileDescriptor fd(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd.IsOk()) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open directory '%s'", DisplayTextOfBytes(bytes).c_str());
        return ~0ull;
    }
    // fd stays open for the whole walk and is closed on return; bytes gives the path in text form.
    return files_internal::TreeSizeAt(fd, bytes);
}

bool OSXMakeFileNonReadonly(const wxString& path)
{
    const std::string bytes = Bytes(path);
    qx_ui32 flags = 0;
    qx_result r = ReadFileFlags(bytes.c_str(), flags);
    // Writes only if the flag is set, so an unlocked file is not touched. The other flags are
    // kept; if locked was the only one, the word becomes 0 and WriteFileFlags removes the
    // attribute.
    if (qx_succeeded(r) && (flags & FILE_FLAG_LOCKED))
        r = WriteFileFlags(bytes.c_str(), flags & ~FILE_FLAG_LOCKED);
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_WARNING, "Unable to clear the locked flag of %s Result is %_r (%_z)",
                DisplayTextOfBytes(bytes).c_str(), &r, &r);
        return false;
    }
    return true;
}

bool MakeFileNonReadonly(const wxString& path)
{
    return OSXMakeFileNonReadonly(path);
}

} // namespace VP
