// FUSE requests over io_uring: the kernel queues a request on the queue of
// the CPU its caller runs on, and threads pinned to that CPU take it and
// answer it there, so neither the server's wake-up nor the caller's crosses
// CPUs. INIT, FORGET, INTERRUPT and notifications stay on /dev/fuse.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "vfs2cp_ring_priority.h"

struct fuse_session;

namespace talvek::vfs2cp {

class RingTransport {
  public:
    // Threads for every possible CPU, each registering an entry of
    // `payload_size` bytes for its CPU's queue. Null when they cannot be
    // made; the kernel then keeps /dev/fuse for every request.
    static std::unique_ptr<RingTransport> start(fuse_session* session, int fuse_fd, std::size_t payload_size);
    // Stops and joins the threads; a request being served is answered first.
    ~RingTransport();
    RingTransport(const RingTransport&) = delete;
    RingTransport& operator=(const RingTransport&) = delete;

    // An answer written by libfuse (out header first): when it answers the
    // ring request this thread serves, it is copied into that request's
    // entry and true comes back; otherwise it belongs on /dev/fuse.
    static bool route_reply(std::span<const iovec> reply);
    // Whether this thread serves a ring request whose answer is not written yet.
    static bool serving();

  private:
    RingTransport() = default;
    // Ring thread `index`, pinned to `cpu`.
    void serve(unsigned cpu, unsigned index);

    fuse_session* session_ = nullptr;
    int fuse_fd_ = -1;
    int stop_fd_ = -1; // an eventfd: written once, at the stop
    std::size_t payload_size_ = 0;
    std::unique_ptr<RingPriority> priority_; // null: the threads keep normal priority
    std::vector<std::thread> threads_;
};

// The road chosen at start: true when requests may go over io_uring (the
// kernel's parameter is on, or kova turned it on); TALVEK_FUSE_CLASSIC=1 in
// the environment keeps /dev/fuse alone.
bool choose_ring_road();

} // namespace talvek::vfs2cp
