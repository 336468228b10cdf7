// Mounting a pool's placeholder disk the way the system mounts any disk:
// mount(8) with type kova, which runs mount.kova, which asks the service to
// finish the pool mount. Also the folder the pool is mounted on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qx/qx_result.h"
#include "tools/run_program.h"

namespace talvek::tools {

// The folder name of a pool's mount point: '/' becomes ':'; an empty name,
// "." and ".." become "Untitled"; cut to 255 bytes at a UTF-8 character
// boundary.
std::string pool_mount_folder_name(std::string_view pool_name);

// Makes the mount point of `pool_name` inside `volumes` (created when
// missing): <volumes>/<name>, or <name>-1 .. <name>-99 when that path is a
// mount point, not empty, or not a folder. An empty folder is used again.
qx_result make_pool_mount_point(const std::string& volumes, std::string_view pool_name, std::string* out);

struct PoolDiskMount {
    std::string mount_program = "/usr/bin/mount";
    std::string bsd_name; // kovabdN
    std::string mount_point;
    bool force = false;
    std::chrono::milliseconds limit{90'000};
};

// `mount -t kova [-o force] /dev/<bsd name> <mount point>`.
std::vector<std::string> pool_disk_mount_argv(const PoolDiskMount& request);
// The helper's environment: a fixed PATH and, when set, TALVEK_ROOT and
// TALVEK_PORT_OFFSET, so mount.kova finds this service.
std::vector<std::string> pool_disk_mount_environment();

// What mount(8)'s outcome means: 0 success; 1, 16 and 22 their errnos; 80
// QX_CODE_WRONG_CREDENTIALS; past the limit QX_CODE_WAIT_TIMED_OUT; anything else
// QX_CODE_UNEXPECTED.
qx_result pool_disk_mount_result(const RunOutcome& outcome);

// Runs mount(8) for the disk within the limit (its process group is killed
// past it). `note` receives a line for the log when the result is QX_CODE_UNEXPECTED:
// whether the mount helper is installed where mount(8) looks for it.
qx_result run_pool_disk_mount(const PoolDiskMount& request, std::string* note);

} // namespace talvek::tools
