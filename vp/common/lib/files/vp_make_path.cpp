/*
 * Creates the missing folders of a path from the top down, optionally giving each new one the
 * attributes of a matching template folder. Both paths are split into folder names, matched from
 * their last names backwards, and rebuilt one level longer on each pass. Folders made before a
 * failure are not removed; firstCreated tells the caller where they begin.
 */
#include <cerrno>
#include <sys/stat.h>

#include <wx/filename.h>

#include "files_internal.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"

namespace VP {

using files_internal::Bytes;

namespace {

// The folder names of `path`, and whether it is absolute.
bool SplitFolders(const wxString& path, wxArrayString& names, bool& absolute)
{
    // DirName treats the whole text as a folder, so the last part of "/a/b" counts as a folder
    // name and not as a file.
    wxFileName name = wxFileName::DirName(path);
    if (!name.IsOk())
        return false;
    names = name.GetDirs();
    absolute = name.IsAbsolute();
    return true;
}

wxString Join(bool absolute, const wxArrayString& names, size_t count)
{
    wxString path = absolute ? wxS("/") : wxString();
    // The first name is appended directly, so that "/" is not doubled and a relative path gets no
    // leading slash. For a, b, c with count 2 an absolute path gives "/a/b".
    for (size_t i = 0; i < count; ++i)
        path = i == 0 ? path + names[i] : GetItemFullPath(path, names[i]);
    return path;
}

} // namespace

bool MakeSurePathExists(const wxString& folder, const wxString& templateFolder, wxString* firstCreated)
{
    if (firstCreated)
        firstCreated->clear();
    wxArrayString target, pattern;
    bool target_absolute = false, pattern_absolute = false;
    if (!SplitFolders(folder, target, target_absolute)) {
        VPF_LOG(QX_LOG_ERROR, "Unable to construct a wxFileName object for path %s",
                DisplayTextOfPath(folder).c_str());
        return false;
    }
    const bool with_template = !templateFolder.empty();
    if (with_template && !SplitFolders(templateFolder, pattern, pattern_absolute)) {
        VPF_LOG(QX_LOG_ERROR, "Unable to construct a wxFileName object for template path %s",
                DisplayTextOfPath(templateFolder).c_str());
        return false;
    }
    // Align the two at their ends: the target folders above the first level
    // that has a template are taken to exist.
    size_t start = 0, pattern_start = 0;
    if (with_template) {
        // For target /x/y/z and template /t/z, common is 2, start 1 and pattern_start 0: /x/y is
        // paired with /t and /x/y/z with /t/z. Without a template the walk starts at the first
        // level.
        size_t common = std::min(target.size(), pattern.size());
        start = target.size() - common;
        pattern_start = pattern.size() - common;
    }
    for (size_t level = start; level < target.size(); ++level) {
        const wxString path = Join(target_absolute, target, level + 1);
        const std::string bytes = Bytes(path);
        struct stat st;
        if (::stat(bytes.c_str(), &st) == 0)
            continue;
        OSXFileAttributes attributes;
        wxString pattern_path;
        if (with_template) {
            pattern_path = Join(pattern_absolute, pattern, pattern_start + (level - start) + 1);
            // Read before mkdir, so an unreadable template does not leave a new folder without its
            // attributes.
            if (qx_failed(GetFileAttributes(pattern_path, attributes))) {
                VPF_LOG(QX_LOG_ERROR, "Unable to get the attributes of template path %s",
                        DisplayTextOfPath(pattern_path).c_str());
                return false;
            }
        }
        if (::mkdir(bytes.c_str(), 0755) != 0) {
            VPF_LOG(QX_LOG_ERROR, "Unable to create dir %s", DisplayTextOfBytes(bytes).c_str());
            return false;
        }
        // Only the topmost new folder is recorded, and before its attributes are set, so the
        // caller learns of it even if that step fails.
        if (firstCreated && firstCreated->empty())
            *firstCreated = path;
        if (with_template && qx_failed(SetFileAttributes(path, attributes))) {
            VPF_LOG(QX_LOG_ERROR, "Unable to set the template attributes to current path %s",
                    DisplayTextOfBytes(bytes).c_str());
            return false;
        }
    }
    return true;
}

} // namespace VP
