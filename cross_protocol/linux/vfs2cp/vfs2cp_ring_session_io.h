// The ring road's part of the session's I/O hook (vfs2cp_session_io.cpp):
// the INIT answer asks for rings when the kernel offers them, the ring's
// threads start once INIT is answered, and the answers of ring requests go
// to their entries.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "vfs2cp_ring_transport.h"

struct qx_vfs2cp_fs_mount;

namespace talvek::vfs2cp {

// A mount's ring road: set up by its INIT, ended before its session goes.
struct RingRoad {
    // The unique of the INIT request that offered rings (0: none).
    std::atomic<std::uint64_t> init_unique{0};
    std::unique_ptr<RingTransport> transport;
};

// Whether kova chose the ring road at start (the kernel may still not offer it).
bool ring_road_chosen();

// Seen on every request read from /dev/fuse: an INIT whose kernel offers
// rings is noted, when kova chose them.
void note_ring_offer(qx_vfs2cp_fs_mount* m, std::span<const std::uint8_t> request);

// Writes a reply the ring road owns: a ring request's answer goes to its
// entry, the INIT answer asks for rings and starts their threads. False
// leaves the reply to /dev/fuse.
bool write_ring_reply(qx_vfs2cp_fs_mount* m, int fd, std::span<const iovec> reply, ssize_t* written);

// The hook's splice: a ring request's spliced answer is read back from the
// pipe into its entry; others are spliced into /dev/fuse.
ssize_t splice_ring_answer(int fdin, off_t* offin, int fdout, off_t* offout, std::size_t len,
                           unsigned int flags, void* userdata);

} // namespace talvek::vfs2cp
