/*
 * Walks one folder with opendir and readdir and fills in a FileAttributes for entries that pass
 * the caller's filter. The constructor only classifies the path. GetFirstFile stores the filter
 * and opens the iterator, and GetNextFile goes on with both, so it fails until GetFirstFile has
 * opened the folder. Both read through ReadSuitable, which drops what it can by name and kind
 * before it asks for the stats, and leaves the final word to FileIsSuitable.
 */
#include "vplib/vp_native_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "files_internal.h"

namespace VP {

using files_internal::Bytes;

namespace {

const char* const kExcludedNames[] = {
    "VolumeGUID.vpg",
    ".VolumeGUID.vpg",
    "RECYCLER",
    "System Volume Information",
    "Recycled",
    "$RECYCLE.BIN",
    "QLConfig.qln",
    ".ql_config.cfg",
    ".DS_Store",
    ".Spotlight-V100",
    ".Spotlight-V100_Talvek",
    ".TemporaryItems",
    ".Trashes",
    ".VolumeIcon.icns",
    ".com.apple.timemachine.supported",
    ".com.apple.timemachine.donotpresent",
    ".fseventsd",
    ".metadata_never_index",
    ".ql_alive.dmn",
    "System",
};

std::set<wxString> MakeExcludedNames()
{
    std::set<wxString> names;
    for (const char* name : kExcludedNames)
        names.insert(wxString::FromUTF8(name));
    return names;
}

} // namespace

// Filled during static initialization, so static initializers in other source files cannot count
// on its contents. Lookups compare whole names and are case-sensitive.
const std::set<wxString> g_ExcludedFileNames = MakeExcludedNames();

// Judges a completed entry: Name, IsDirectory and IsHidden must be set before the call. The
// exclusion list applies only when the caller asks for it with FILTER_SKIP_EXCLUDED.
bool NativeDirBase::FileIsSuitable(const FileAttributes& entry) const
{
    if ((Filter & FILTER_SKIP_EXCLUDED) && g_ExcludedFileNames.count(entry.Name))
        return false;
    if (!(Filter & (entry.IsDirectory ? FILTER_FOLDERS : FILTER_FILES)))
        return false;
    if (entry.IsHidden && !(Filter & FILTER_HIDDEN))
        return false;
    return entry.Name != wxS(".") && entry.Name != wxS("..");
}

// stat follows links, so a link to a folder counts as a folder. A path that exists but is no
// folder is recorded as missing with ENOTDIR, and GetFirstFile then answers NOT_FOUND, not
// FAILURE. Other stat errors, such as a lack of permission, leave the object neither valid nor
// missing, which gives FAILURE.
NativeDir::NativeDir(const wxString& folder) : NativeDirBase(folder), m_path(Bytes(folder))
{
    struct stat st;
    if (::stat(m_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            m_valid = true;
        else
            m_missing = true;
        m_openError = m_valid ? 0 : ENOTDIR;
        return;
    }
    m_openError = errno;
    if (m_openError == ENOENT || m_openError == ENOTDIR)
        m_missing = true;
    else
        VPF_LOG(QX_LOG_ERROR, "Unable to create a dir reference for path %s, error code = %d",
                DisplayTextOfBytes(m_path).c_str(), m_openError);
}

NativeDir::~NativeDir()
{
    CloseIterator();
}

bool NativeDir::CloseIterator()
{
    if (!m_dir)
        return true;
    int rc = ::closedir(m_dir);
    // Cleared before the result is looked at: the handle must not be used again even when closedir
    // fails, and the destructor would otherwise close it a second time.
    m_dir = nullptr;
    if (rc != 0) {
        VPF_LOG(QX_LOG_ERROR, "Unable to close iterator for dir %s, error code = %d",
                DisplayTextOfBytes(m_path).c_str(), errno);
        return false;
    }
    return true;
}

int NativeDir::GetFirstFile(FileAttributes& entry, unsigned filter)
{
    if (m_missing)
        return NOT_FOUND;
    if (!m_valid)
        return FAILURE;
    Filter = filter;
    // A repeated call restarts the listing from the beginning, so an iterator left from an earlier
    // walk has to be closed first.
    if (!CloseIterator()) {
        VPF_LOG(QX_LOG_ERROR, "Unable to close dir iterator");
        return FAILURE;
    }
    m_dir = ::opendir(m_path.c_str());
    if (!m_dir) {
        m_openError = errno;
        VPF_LOG(QX_LOG_ERROR, "Unable to open iterator for dir %s, error code = %d",
                DisplayTextOfBytes(m_path).c_str(), m_openError);
        return FAILURE;
    }
    m_openError = 0;
    return ReadSuitable(entry, true);
}

int NativeDir::GetNextFile(FileAttributes& entry)
{
    if (!m_dir)
        return FAILURE;
    return ReadSuitable(entry, false);
}

int NativeDir::ReadSuitable(FileAttributes& entry, bool log_errors)
{
    const int dir_fd = ::dirfd(m_dir);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset on each turn because a skipped entry may have left ENOENT from fstatat.
        errno = 0;
        const dirent* d = ::readdir(m_dir);
        if (!d) {
            if (errno == 0)
                return NO_MORE_ENTRIES;
            if (log_errors)
                VPF_LOG(QX_LOG_ERROR, "Unable to iterate dir %s, error code = %d",
                        DisplayTextOfBytes(m_path).c_str(), errno);
            return FAILURE;
        }
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        // The filter looks at the name first: an entry the caller does not
        // want costs no stat call when its kind is known from readdir.
        if (name[0] == '.' && !(Filter & FILTER_HIDDEN))
            continue;
        if (d->d_type == DT_DIR && !(Filter & FILTER_FOLDERS))
            continue;
        // DT_UNKNOWN falls through to the stat below, since some file systems do not report a
        // kind. Links count as files here, which agrees with AT_SYMLINK_NOFOLLOW.
        if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN && !(Filter & FILTER_FILES))
            continue;

        struct stat st;
        // The lookup is relative to the open folder, so it needs no joined path and still finds
        // the entry if the folder is renamed during the walk.
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since readdir saw it
            VPF_LOG(QX_LOG_ERROR, "Unable to get the stats of %s in dir %s, error code = %d",
                    DisplayTextOfBytes(name).c_str(), DisplayTextOfBytes(m_path).c_str(), errno);
            return FAILURE;
        }
        const std::string_view bytes(name);
        entry.Name = PathFromBytes(bytes);
        entry.NameIsUtf8 = BytesAreValidUtf8(bytes);
        entry.DisplayName = DisplayFormOfBytes(bytes);
        entry.IsDirectory = S_ISDIR(st.st_mode);
        entry.Size = entry.IsDirectory ? 0 : static_cast<qx_ui64>(st.st_size);
        entry.ModificationTime = wxDateTime(static_cast<time_t>(st.st_mtim.tv_sec));
        // A default wxDateTime is invalid, which marks the creation time as unknown.
        entry.CreationTime = wxDateTime();
        entry.IsHidden = name[0] == '.';
        if (!entry.ModificationTime.IsValid()) {
            VPF_LOG(QX_LOG_ERROR, "Unable to convert the modification time of file %s to wxDateTime",
                    DisplayTextOfBytes(name).c_str());
            VPF_LOG(QX_LOG_ERROR, "Unable to convert the FSCatalog structure to FileAttributes");
            return FAILURE;
        }
        // Needed even after the early checks: it applies the exclusion list, and it settles the
        // kind of entries that readdir gave as DT_UNKNOWN.
        if (FileIsSuitable(entry))
            return ENTRY;
    }
}

} // namespace VP
