// Opening a member's folder beneath its root and listing it by bytes.
#include "vplib/vp_member_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"

namespace VP {

// Returns a descriptor the caller must close, or -1 with errno set.
int OpenFolderBeneath(const std::string& root, const std::string& relative)
{
    const int base = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return -1;
    // The zeroed structure matters: openat2 rejects a non-zero mode when no file is being created.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The kernel refuses a path that leaves base, passes through a symbolic link or crosses a
    // mount. This applies to relative only; root is opened with links followed.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long fd;
    do
        fd = ::syscall(SYS_openat2, base, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // Kept across close, which could overwrite the errno that callers such as Adopt read.
    const int error = errno;
    ::close(base);
    errno = error;
    return static_cast<int>(fd);
}

bool IsExcludedName(std::string_view name)
{
    // Built once, on the first call; later changes to g_ExcludedFileNames are not seen. Names must
    // match byte for byte.
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> bytes;
        for (const wxString& n : g_ExcludedFileNames)
            bytes.insert(BytesFromPath(n));
        return bytes;
    }();
    return names.count(std::string(name)) != 0;
}

FolderEntries::FolderEntries(const std::string& root, const std::string& relative)
{
    Adopt(OpenFolderBeneath(root, relative));
}

FolderEntries::FolderEntries(int folder)
{
    // The duplicate is what closedir closes later, so the caller keeps ownership of folder.
    Adopt(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    // A duplicate shares the offset: list from the start whatever was read.
    if (m_dir != nullptr)
        ::rewinddir(m_dir);
}

void FolderEntries::Adopt(int fd)
{
    if (fd < 0) {
        m_error = errno;
        return;
    }
    // On success the stream owns fd; on failure it is closed here.
    m_dir = ::fdopendir(fd);
    if (m_dir == nullptr) {
        m_error = errno;
        ::close(fd);
    }
}

FolderEntries::~FolderEntries()
{
    if (m_dir != nullptr)
        ::closedir(m_dir);
}

bool FolderEntries::Next(std::string_view& name)
{
    if (m_dir == nullptr)
        return false;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first and m_error
        // is 0 after a complete listing.
        errno = 0;
        const dirent* entry = ::readdir(m_dir);
        if (entry == nullptr) {
            m_error = errno;
            return false;
        }
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        m_type = entry->d_type;
        // The view points into the stream's entry, so copy the name before calling Next again.
        name = n;
        return true;
    }
}

bool FolderEntries::Stat(const char* name, struct stat& st) const
{
    if (m_dir == nullptr) {
        errno = EBADF;
        return false;
    }
    return ::fstatat(::dirfd(m_dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int FolderEntries::Fd() const
{
    // The descriptor still belongs to this object, so callers must not close it.
    return m_dir == nullptr ? -1 : ::dirfd(m_dir);
}

} // namespace VP
