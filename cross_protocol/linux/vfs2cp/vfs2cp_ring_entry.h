// One entry of a FUSE ring queue: the header block the kernel reads and
// writes, a payload buffer as large as the connection's largest request,
// and room to put a request's headers back in front of its payload for
// libfuse. The kernel copies a request into an entry on the thread that
// last submitted the entry's command, while that thread waits on its ring;
// the answer libfuse writes on the serving thread lands in the entry.
#pragma once

#include <linux/io_uring.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace talvek::vfs2cp {

struct RingPort;

class RingEntry {
  public:
    // An entry of `port`'s queue `queue`, without its buffer yet.
    RingEntry(std::shared_ptr<RingPort> port, unsigned queue);
    ~RingEntry();
    RingEntry(const RingEntry&) = delete;
    RingEntry& operator=(const RingEntry&) = delete;

    // Maps the buffer; false when memory is short.
    bool allocate();
    RingPort& port() const { return *port_; }
    unsigned queue() const { return queue_; }

    // Fills `sqe` with the command that registers the entry, or with the
    // one that commits its answer and fetches the next request.
    void put_register(io_uring_sqe* sqe) const;
    void put_commit(io_uring_sqe* sqe);
    // A request arrived in the entry: hands it to libfuse (or answers
    // ENOTCONN when its session ends); its answer is in the entry after.
    void serve();
    // Gives back the buffer's pages (they read as zeros after). Only while
    // no request can be copied into it: on the thread that submitted its
    // command, outside io_uring_enter, or before it is registered.
    void trim();

    // The lane's bookkeeping: whether the entry's last command was a
    // commit, and how many of its commits in a row the kernel refused.
    bool committing = false;
    unsigned refusals = 0;

  private:
    friend bool ring_route_reply(std::span<const iovec> reply);
    friend bool ring_serving();
    friend std::uint8_t* ring_answer_room(std::size_t size);
    static constexpr std::size_t kHeaderBlockSize = 288; // sizeof(struct fuse_uring_req_header)
    std::uint8_t* payload() const;
    std::uint8_t* copy_area() const;
    void put_error(int error);
    // Copies an answer's parts (out header first) into the entry.
    bool take_answer(std::span<const iovec> reply);

    std::shared_ptr<RingPort> port_;
    unsigned queue_ = 0;
    alignas(64) std::uint8_t header_[kHeaderBlockSize]{};
    std::uint8_t* block_ = nullptr;
    std::size_t block_size_ = 0;
    iovec iov_[2]{};
    std::uint64_t unique_ = 0;
    bool answered_ = true;
    bool touched_ = false;
};

// The answer (out header first) libfuse writes on the calling thread: when
// it answers the ring request this thread serves, it is copied into that
// request's entry and true comes back; otherwise it belongs on /dev/fuse.
bool ring_route_reply(std::span<const iovec> reply);
// Whether this thread serves a ring request whose answer is not written yet.
bool ring_serving();
// Room for `size` bytes of the answer's data in the entry of the ring
// request this thread serves (null: none, or too small): data read there
// and answered from there is not copied again.
std::uint8_t* ring_answer_room(std::size_t size);

// Test hook: true makes the next commit of a ring thread of `cpu` carry a
// commit id the kernel does not know (it refuses the commit).
using RingCommitHook = bool (*)(unsigned cpu);
extern std::atomic<RingCommitHook> g_ring_commit_hook;

} // namespace talvek::vfs2cp
