/*
 * Builds the program's paths and port numbers, which TALVEK_ROOT and TALVEK_PORT_OFFSET can shift.
 * path_of joins root prefix, folder and name; the variables are read anew on each call.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>

namespace talvek {

std::string root_prefix()
{
    const char* env = std::getenv("TALVEK_ROOT");
    std::string root = (env && *env) ? env : "/";
    // The default / becomes empty and /tmp/t/ becomes /tmp/t, so folders that begin with a slash
    // can be appended directly.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

static std::string_view relative_folder(PathKind kind)
{
    switch (kind) {
    case PathKind::Root:
        return "";
    case PathKind::Settings:
        return "/etc/talvek";
    case PathKind::Nvram:
        return "/etc/talvek/nvram";
    case PathKind::PoolDefinitions:
        return "/var/lib/talvek/Pool Definitions";
    case PathKind::Support:
        return "/var/lib/talvek";
    case PathKind::Log:
        return "/var/log";
    case PathKind::Run:
        return "/run/talvek";
    case PathKind::Volumes:
        return "/Volumes";
    }
    return "";
}

std::string path_of(PathKind kind, std::string_view name)
{
    std::string path = root_prefix();
    path += relative_folder(kind);
    if (!name.empty()) {
        if (name.front() != '/')
            path += '/';
        path += name;
    } else if (path.empty()) {
        // Only Root with neither prefix nor name ends up empty here; it means the root folder.
        path.push_back('/');
    }
    return path;
}

std::uint16_t port_of(std::uint16_t default_port)
{
    const char* env = std::getenv("TALVEK_PORT_OFFSET");
    if (!env || !*env)
        return default_port;
    char* end = nullptr;
    errno = 0;
    long offset = std::strtol(env, &end, 10);
    if (errno != 0 || *end != '\0' || offset < 0)
        return default_port;
    long port = static_cast<long>(default_port) + offset;
    // Default 8000 with offset 60000 gives 68000, beyond the last port, so the default stays.
    if (port > 65535)
        return default_port;
    return static_cast<std::uint16_t>(port);
}

} // namespace talvek
