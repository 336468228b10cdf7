// Well-known paths and ports. Every path the system uses is made here from
// one root prefix (TALVEK_ROOT, default "/"), so tests can run the whole
// system inside a temporary folder; ports move by TALVEK_PORT_OFFSET.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvek {

enum class PathKind {
    Root,            // <root>
    Settings,        // <root>/etc/talvek
    Nvram,           // <root>/etc/talvek/nvram
    PoolDefinitions, // <root>/var/lib/talvek/Pool Definitions
    Support,         // <root>/var/lib/talvek
    Log,             // <root>/var/log
    Run,             // <root>/run/talvek
    Volumes,         // <root>/Volumes
};

// The root prefix without a trailing slash ("" for "/").
std::string root_prefix();

// The folder of `kind`, or `name` inside it when `name` is not empty.
// `name` is joined as given: callers check names that come from outside.
std::string path_of(PathKind kind, std::string_view name = {});

// The default port plus TALVEK_PORT_OFFSET (a bad or out-of-range offset is
// ignored, so a typo never makes a server listen on a surprising port).
std::uint16_t port_of(std::uint16_t default_port);

// The share-mount daemon's socket: path_of(PathKind::Run, kShareAttachSocket).
inline constexpr std::string_view kShareAttachSocket = "shareattach.socket";

inline constexpr std::uint16_t kServicePort = 8555;
inline constexpr std::uint16_t kGuiPort = 8556;
inline constexpr std::uint16_t kOptimizationPort = 8557;
inline constexpr std::uint16_t kLogCollectorPort = 8106;

} // namespace talvek
