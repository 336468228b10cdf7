// The command line of the pool mount helper, in the form mount(8) runs it:
// `mount.kova <device> <mount point> [-v] [-n] [-s] [-f] [-o a,b,...]`.
// Options may come before, between or after the two positional arguments.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvek::tools {

inline constexpr const char* kMountKovaUsage =
    "usage: mount_kova [-o options] special-device filesystem-node\n";

struct MountKovaArgs {
    // Negative: go on and ask the service; otherwise the exit status now
    // (0 for a fake mount, 22 with the usage line for a bad command line).
    int exit_status = -1;
    bool usage = false;
    // The value "force" of -o: the service is asked to mount with VP_MOUNT_FORCE.
    bool force = false;
    std::string device;
    std::string mount_point;
    // An option letter the helper does not know, or 0.
    char invalid_option = 0;
    // Every option as it was found, for the log.
    std::vector<std::pair<char, std::string>> options;
};

MountKovaArgs parse_mount_kova_args(const std::vector<std::string>& args);

} // namespace talvek::tools
