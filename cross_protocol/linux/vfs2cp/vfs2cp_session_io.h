// kova's hook on a session's traffic with /dev/fuse: the kernel's offer of
// passthrough (the kernel reading and writing the member's file itself) seen
// in its INIT request, replies amended to take it, and the backing ids that
// name a member's file to the kernel. libfuse 3.14 knows none of it.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

struct fuse_session;
struct qx_vfs2cp_fs_mount;

namespace talvek::vfs2cp {

// Whether passthrough may be taken by the sessions started from now on:
// TALVEK_FUSE_PASSTHROUGH=0 in the environment keeps every file on the road
// through kova (the road of kernels without passthrough), for tests and
// for comparison.
bool passthrough_wanted();

// Puts the hook on a mounted session (its userdata the mount); false when
// libfuse refused it, and the session then runs without passthrough and
// without rings, over /dev/fuse.
bool hook_session_io(fuse_session* session, int device);

// Seen on every request a transport read, before it is handled: an INIT
// that offers passthrough marks the calling thread's reply to it.
void note_request(qx_vfs2cp_fs_mount* m, std::span<const std::uint8_t> request);

// Amends, in place, the reply the calling thread is about to write as its
// mark asks, and clears the mark: the INIT reply takes passthrough, an open
// or create reply carries the backing id. True when an INIT reply took it
// (the session may then give backing ids). For any transport's writer.
bool amend_reply(std::span<iovec> reply);

// Marks the open or create reply the calling thread writes in its scope
// (libfuse writes a reply on the thread that calls fuse_reply_*) with a
// backing id; a negative id marks nothing.
class PassthroughReply {
  public:
    explicit PassthroughReply(std::int32_t backing_id);
    ~PassthroughReply();
    PassthroughReply(const PassthroughReply&) = delete;
    PassthroughReply& operator=(const PassthroughReply&) = delete;
};

// The kernel's id for the member's open file `fd` on the connection of
// `device`; a negative errno when the kernel refused it (no passthrough, or
// the member itself stacked too deep).
std::int32_t open_backing(int device, int fd);
void close_backing(int device, std::int32_t id);

} // namespace talvek::vfs2cp
