// Walking a member's copy of a pool folder: opened beneath the member's root
// (no link and no other file system entered on the way), listed by the
// entries' exact bytes, each entry looked at without following it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace VP {

// Opens `relative` (bytes, "" for the root itself) below `root` to be read.
// -1 (errno set) when the member has no such folder or it is reached only
// through a link or another file system.
int OpenFolderBeneath(const std::string& root, const std::string& relative);

// A name that listings of member volumes leave out on request
// (g_ExcludedFileNames, by bytes).
bool IsExcludedName(std::string_view name);

// The entries of one folder but "." and "..", in the order the system gives.
class FolderEntries {
  public:
    // `relative` below `root`, opened with OpenFolderBeneath.
    FolderEntries(const std::string& root, const std::string& relative);
    // A folder the caller opened; the caller keeps its descriptor.
    explicit FolderEntries(int folder);
    ~FolderEntries();
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;

    bool IsOpen() const { return m_dir != nullptr; }
    // Why the folder could not be opened or the last read failed; 0 for none.
    int Error() const { return m_error; }
    // The next entry's name; false at the end, or when a read failed (Error()).
    bool Next(std::string_view& name);
    // The kind the listing gave for the entry Next answered last (DT_DIR,
    // DT_LNK, ...; DT_UNKNOWN where the file system does not say).
    unsigned char Type() const { return m_type; }
    // An entry's own status, a link's own (errno set on failure); `name` as
    // Next gave it.
    bool Stat(const char* name, struct stat& st) const;
    // The open folder, for calls relative to it.
    int Fd() const;

  private:
    // Lists the open folder `fd` (-1: errno says why there is none).
    void Adopt(int fd);

    DIR* m_dir = nullptr;
    int m_error = 0;
    unsigned char m_type = DT_UNKNOWN;
};

} // namespace VP
