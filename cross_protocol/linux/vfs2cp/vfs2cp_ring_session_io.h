// The session's own I/O on /dev/fuse for FUSE over io_uring: the INIT answer
// asks for rings when the kernel offers them, the ring's threads start once
// INIT is answered, and the answers of ring requests go to their entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vfs2cp_ring_transport.h"

struct qx_vfs2cp_fs_mount;

namespace talvek::vfs2cp {

// A mount's ring road: set up by its INIT, ended before its session goes.
struct RingRoad {
    // The unique of the INIT request that offered rings (0: none).
    std::atomic<std::uint64_t> init_unique{0};
    std::unique_ptr<RingTransport> transport;
};

// Puts the hooks on the mount's session (after fuse_session_mount), when the
// road was chosen at start; without them requests go over /dev/fuse.
void use_ring_session_io(qx_vfs2cp_fs_mount* m);

} // namespace talvek::vfs2cp
