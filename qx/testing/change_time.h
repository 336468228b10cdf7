// Copies of one name are told apart by their change times in whole seconds.
// A file system's clock can already stand in the next second while time(2)
// does not (the kernel's fine-grained timestamps move the file systems' floor
// ahead of the coarse clock), so a later second is counted from the file's
// own change time: a change made once time(2) has passed it gets a change
// time in a later second, since file systems' clocks never run behind time(2).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>

#include "child_process.h"

namespace talvek::testing {

// Waits until time(2) has passed the second of `path`'s change time. False
// when `path` cannot be read or 10 s pass first.
inline bool wait_past_change_time(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return eventually([&] { return std::time(nullptr) > st.st_ctime; }, std::chrono::seconds(10));
}

} // namespace talvek::testing
