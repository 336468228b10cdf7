/*
 * Builds the daemon's settings by starting from the defaults in Settings and replacing a field
 * only when a stored value can be read and is acceptable. A missing domain, group or value
 * therefore leaves the default and is no error. Each group is closed after its values are read,
 * and the domain last.
 */
#include <cstdint>

#include "qx/qx_settings.h"
#include "shareattachd.h"

namespace shareattachd {

namespace {

constexpr const char* kDomain = "shareattachd";

// The group's handle, or null when the domain has no such group (opening a
// missing group would write it into the file).
qx_settings_group_handle open_group(qx_settings_domain_handle domain, const char* name)
{
    qx_settings_group_handle group = nullptr;
    if (qx_is_code(qx_settings_group_exists(domain, name), QX_CODE_YES) &&
        qx_succeeded(qx_settings_group_open(domain, name, &group)))
        return group;
    return nullptr;
}

// Zero is treated like a missing value, so a time limit or idle time-out cannot be switched off or
// made immediate through the settings.
void read_seconds(qx_settings_group_handle group, const char* name, std::chrono::seconds* value)
{
    std::uint32_t seconds = 0;
    if (qx_succeeded(qx_settings_get_UINT32(group, name, &seconds)) && seconds > 0)
        *value = std::chrono::seconds(seconds);
}

} // namespace

Settings read_settings()
{
    Settings settings;
    if (!qx_is_code(qx_settings_domain_exists(kDomain), QX_CODE_YES))
        return settings;
    qx_settings_domain_handle domain = nullptr;
    if (qx_failed(qx_settings_domain_open(kDomain, &domain)))
        return settings;
    if (qx_settings_group_handle mount = open_group(domain, "mount")) {
        char program[QX_SETTINGS_MAX_VALUE + 1];
        // Only an absolute path is taken: "/sbin/mount" replaces the default, while "mount" is
        // ignored.
        if (qx_succeeded(qx_settings_get_string(mount, "program", sizeof program, program)) &&
            program[0] == '/')
            settings.mount_program = program;
        read_seconds(mount, "time_limit", &settings.mount_time_limit);
        // The limit is cut to the longest allowed instead of being refused, so a value that is too
        // large does not fall back to the default.
        if (settings.mount_time_limit > kLongestMountTimeLimit)
            settings.mount_time_limit = kLongestMountTimeLimit;
        qx_settings_group_close(mount);
    }
    if (qx_settings_group_handle listener = open_group(domain, "listener")) {
        read_seconds(listener, "idle_timeout", &settings.idle_timeout);
        qx_settings_group_close(listener);
    }
    qx_settings_domain_close(domain);
    return settings;
}

} // namespace shareattachd
