// Platform questions of the service: firmware options (a folder of key files
// on Linux), boot volumes and names below a folder.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/paths.h"
#include "qx/qx_file.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A key names one file in the key folder, never a path.
bool valid_key(std::string_view key)
{
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos;
}

} // namespace

qx_result qx_is_nvram_entry_present(const qx_char* key)
{
    if (key == nullptr || !valid_key(key))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_success(exists(talvek::path_of(talvek::PathKind::Nvram, key)) ? QX_CODE_YES : QX_CODE_NO);
}

int qx_macos_is_boot_volume(const qx_char* mount_path)
{
    // Files that a Linux system volume holds and a data volume does not.
    static constexpr const char* kSystemFiles[] = {"/etc/os-release", "/usr/lib/os-release", "/sbin/init",
                                                   "/boot/vmlinuz"};
    if (mount_path == nullptr)
        return 0;
    for (const char* name : kSystemFiles)
        if (exists(std::string(mount_path) + "/" + name))
            return 1;
    return 0;
}

int qx_macos_check_path_exists(const qx_char* folder, const qx_char* name)
{
    if (folder == nullptr || name == nullptr)
        return 0;
    return exists(std::string(folder) + "/" + name) ? 1 : 0;
}
