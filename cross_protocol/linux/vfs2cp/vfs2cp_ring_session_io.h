// The ring road's part of the session's I/O hook (vfs2cp_session_io.cpp):
// the INIT answer asks for rings when the kernel offers them and the road
// was chosen for the session, the ring hub takes the session once INIT is
// answered, and the answers of ring requests go to their entries. The road
// taken is logged at every mount.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

struct qx_vfs2cp_fs_mount;

namespace talvek::vfs2cp {

struct RingPort;

// A mount's ring road: chosen before its mount, set up by its INIT, left
// before its session goes.
struct RingRoad {
    bool chosen = false; // the session may ask for rings (choose_ring_road)
    // The unique of the INIT request that offered rings (0: none).
    std::atomic<std::uint64_t> init_unique{0};
    std::shared_ptr<RingPort> port; // the hub's record, once INIT asked for rings
    // Its ring requests could not be served: the session was ended loudly,
    // and its mount stays, dead, for the service to mount the pool again.
    std::atomic<bool> ended_loudly{false};
};

// Seen on every request read from /dev/fuse: an INIT whose kernel offers
// rings is noted, when the road was chosen; the road is logged.
void note_ring_offer(qx_vfs2cp_fs_mount* m, std::span<const std::uint8_t> request);

// Writes a reply the ring road owns: a ring request's answer goes to its
// entry, the INIT answer asks for rings and hands the session to the ring
// hub. False leaves the reply to /dev/fuse.
bool write_ring_reply(qx_vfs2cp_fs_mount* m, int fd, std::span<const iovec> reply, ssize_t* written);

// The unmount path: no ring request of the mount is served after this.
void leave_ring_road(qx_vfs2cp_fs_mount* m);

} // namespace talvek::vfs2cp
