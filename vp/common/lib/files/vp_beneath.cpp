// Whether a folder below a member's root is reached without links: the
// moves between members name items by paths, and a link in a folder
// component would take them onto another volume or outside the member.
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files_internal.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"

namespace VP {

bool FolderIsBeneathWithoutLinks(const wxString& root, const wxString& relative)
{
    FileDescriptor base(files_internal::Bytes(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!base.IsOk())
        return false;
    std::string path = files_internal::Bytes(relative);
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, static_cast<int>(base), path.empty() ? "." : path.c_str(),
                                  &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        // A folder not made yet: what exists of it must pass.
        if (errno != ENOENT || path.empty())
            return false;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
}

} // namespace VP
