// A member's folders, read beneath its root without following links.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "vpopt_member_tree.h"

namespace VP_OPT {
namespace {

// Holds a descriptor on a member's mount point and reads folders relative to it, so a listing
// stays on that one file system. Open records the root's descriptor and device number and must
// succeed before the other calls. List opens a folder through OpenFolder and hands its entries one
// by one to the callback, leaving out those on another device.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

MemberRoot::~MemberRoot()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

MemberRoot::MemberRoot(MemberRoot&& other) noexcept : m_fd(other.m_fd), m_dev(other.m_dev)
{
    // A negative descriptor marks an empty root, so the moved-from destructor closes nothing.
    other.m_fd = -1;
}

MemberRoot& MemberRoot::operator=(MemberRoot&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_dev = other.m_dev;
        other.m_fd = -1;
    }
    return *this;
}

bool MemberRoot::Open(const std::string& mount_point)
{
    int fd = ::open(mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno; the caller should see why fstat failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    // The old root is released only now, so a failed Open leaves the object as it was.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_dev = st.st_dev;
    return true;
}

int MemberRoot::OpenFolder(std::string_view relative) const
{
    std::string path = relative.empty() ? std::string(".") : std::string(relative);
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The kernel refuses the whole path if any component is a symbolic link, leaves the root or
    // crosses a mount.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    long fd;
    // With RESOLVE_BENEATH, openat2 answers EAGAIN when a concurrent rename or mount may have
    // disturbed the lookup; trying again is the expected response.
    do {
        fd = ::syscall(SYS_openat2, m_fd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
}

bool MemberRoot::List(std::string_view relative, const std::function<void(const Entry&)>& on_entry) const
{
    int fd = OpenFolder(relative);
    if (fd < 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    // fdopendir takes over the descriptor only on success; after that closedir closes it.
    if (!dir) {
        ::close(fd);
        return false;
    }
    int dir_fd = ::dirfd(dir.get());
    while (struct dirent* raw = ::readdir(dir.get())) {
        std::string_view name(raw->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing
        Entry entry;
        entry.name = name;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != m_dev)
                continue; // a mount point: another file system is never entered
            entry.is_folder = true;
        } else {
            // Whatever is not a folder lands here, symbolic links included, with the link's own
            // size.
            entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        entry.mod_time = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        on_entry(entry);
    }
    return true;
}

} // namespace VP_OPT
