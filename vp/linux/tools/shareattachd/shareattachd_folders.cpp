// The folders shareattachd keeps its socket, secrets and mount points in.
#include "shareattachd_folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace shareattachd {

int make_folders(const std::string& folder)
{
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        if (mkdir(folder.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

} // namespace shareattachd
