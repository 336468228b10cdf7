/*
 * Raises the process's soft limit on open descriptors to its hard limit, returning 0 or the errno
 * of the failed call.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>

namespace talvek {

int raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return errno;
    if (limit.rlim_cur == limit.rlim_max)
        return 0;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

} // namespace talvek
