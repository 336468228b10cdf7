// Listing one folder (not recursively), entry by entry, with the name, size,
// modification time and kind that the statistics, the optimizer's index and
// the explorer need, filtered by kind, by the dot-name rule and by the names
// that are never user data.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

#include <wx/datetime.h>
#include <wx/string.h>

#include "qx/qx_types.h"

namespace VP {

class NativeDirBase {
  public:
    // One folder entry.
    struct FileAttributes {
        wxString Name;          // the name's exact bytes (vplib/vp_path_bytes.h)
        wxString DisplayName;   // for windows and logs only
        bool NameIsUtf8 = true; // the name's bytes are valid UTF-8
        qx_ui64 Size = 0;       // 0 for a folder; a link's own size
        wxDateTime ModificationTime;
        wxDateTime CreationTime;  // never filled on this platform
        bool IsDirectory = false; // a symbolic link is never a folder
        bool IsHidden = false;    // the name begins with "."
    };

    // Filter bits of GetFirstFile.
    enum : unsigned {
        FILTER_FILES = 1,
        FILTER_FOLDERS = 2,
        FILTER_HIDDEN = 4,
        FILTER_SKIP_EXCLUDED = 8,
    };
    // Answers of GetFirstFile and GetNextFile.
    enum : int {
        ENTRY = 0,
        NO_MORE_ENTRIES = 1,
        NOT_FOUND = 2, // the folder does not exist or is not a folder
        FAILURE = 3,   // logged; the listing must not be continued
    };

    explicit NativeDirBase(const wxString& folder) : DirPath(folder) {}
    virtual ~NativeDirBase() = default;
    NativeDirBase(const NativeDirBase&) = delete;
    NativeDirBase& operator=(const NativeDirBase&) = delete;

    // (Re)starts the listing with `filter` and delivers the first suitable entry.
    virtual int GetFirstFile(FileAttributes& entry, unsigned filter) = 0;
    // The next suitable entry; only after a GetFirstFile that answered ENTRY.
    virtual int GetNextFile(FileAttributes& entry) = 0;

    bool FileIsSuitable(const FileAttributes& entry) const;

    const wxString& GetDirPath() const { return DirPath; }

  protected:
    wxString DirPath;
    unsigned Filter = 0;
};

// The iterator over a native folder: readdir plus one fstatat per entry that
// never follows a link.
class NativeDir final : public NativeDirBase {
  public:
    explicit NativeDir(const wxString& folder);
    ~NativeDir() override;

    int GetFirstFile(FileAttributes& entry, unsigned filter) override;
    int GetNextFile(FileAttributes& entry) override;
    // Why the folder could not be opened (an errno value); 0 while it could.
    int OpenError() const { return m_openError; }

  private:
    // Reads entries until a suitable one; `log_errors` as the first read does.
    int ReadSuitable(FileAttributes& entry, bool log_errors);
    bool CloseIterator();

    std::string m_path; // the folder as bytes
    DIR* m_dir = nullptr;
    bool m_missing = false;
    bool m_valid = false;
    int m_openError = 0;
};

// Names that listings of member volumes leave out on request (exact,
// case-sensitive).
extern const std::set<wxString> g_ExcludedFileNames;

} // namespace VP
