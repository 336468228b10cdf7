// The mount step of a connection: the share's folder under Volumes, the
// credentials file, the mount program with its time limit, and the answer.
#pragma once

#include <cstdint>
#include <string>

#include "shareattachd.h"
#include "tools/share_mount_protocol.h"

namespace shareattachd {

struct MountAnswer {
    int value = 0; // non-zero: no reply, the process ends with it
    std::int32_t status = 0;
    std::int16_t reference = 0;
};

// `share_for_log` is the share as messages show it.
MountAnswer process_mount(const talvek::tools::ShareMountRequest& request, const std::string& share_for_log,
                          const Settings& settings);

} // namespace shareattachd
