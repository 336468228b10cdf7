// The service's driver operations on pool files by path. A path locked
// through a client's RPC connection is recorded with that connection and
// unlocked once the connection ends (a client killed in the middle of a move
// must not leave the path locked until kova restarts); kova revalidates the
// path first, as the move would have done after moving the item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

qx_result vp_impl_LockFileInDriver(const qx_char* path);
qx_result vp_impl_UnlockFileInDriver(const qx_char* path);
qx_result vp_impl_RevalidateFileInDriver(const qx_char* path, const QXGUID* pool);
qx_result vp_impl_GenerateFSEventForFile(const qx_char* path, std::int32_t event);

namespace talvek::service {

// A client connection: the caller's IPv4 address and port (host order).
struct ClientConnection {
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    friend bool operator==(const ClientConnection&, const ClientConnection&) = default;
};

// The paths locked through `connection`, sorted.
std::vector<std::string> paths_locked_by(const ClientConnection& connection);
// Revalidates and unlocks the paths of every recorded connection that has
// ended; answers how many paths it let go. Runs on its own every half second
// while a path is recorded; callable at any time.
std::size_t release_locks_of_ended_connections();

} // namespace talvek::service
