// FUSE requests over io_uring for every session of the process: the kernel
// queues a request on the queue of the CPU its caller runs on, and a ring
// thread (a lane) pinned to that CPU takes it and answers it there, so
// neither the server's wake-up nor the caller's crosses CPUs. Each lane has
// an io_uring of its own holding one entry of every session's queue for
// its CPU (vfs2cp_ring_lane.h). A CPU has two lanes at first, so a request
// does not wait behind another one that waits on a slow member; another
// starts when a lane has served one request for longer than the watchdog's
// period while none of its CPU's others waits, or while the entry another
// session's next request on that CPU goes to may be its own (the kernel
// copies a request into an entry only on the thread that last submitted the
// entry's command). At most kLanesPerCpu a CPU; lanes end once no session
// is left. INIT, FORGET, INTERRUPT and notifications stay on /dev/fuse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vfs2cp_ring_priority.h"

struct fuse_session;

namespace talvek::vfs2cp {

class RingEntry;
class RingLane;

// Test hooks: true makes work a lane of `cpu` hands on find no lane to
// take it (none free, none can start); the end hook runs as a session is
// ended loudly, before it ends.
using RingHandOnHook = bool (*)(unsigned cpu);
extern std::atomic<RingHandOnHook> g_ring_hand_on_hook;
using RingEndHook = void (*)();
extern std::atomic<RingEndHook> g_ring_end_hook;

// A session on the ring road, as the lanes see it.
struct RingPort {
    RingPort(fuse_session* session, int fd, std::size_t payload_size, unsigned queues,
             std::function<void()> end);
    ~RingPort();
    RingPort(const RingPort&) = delete;
    RingPort& operator=(const RingPort&) = delete;

    fuse_session* const session;
    const int fd; // a copy of the session's /dev/fuse descriptor, for the ring commands
    const std::size_t payload_size;
    // Per queue, 1 + the lane that made an entry of it available last
    // (0: none): the kernel gives the queue's next request to that entry.
    // A cache line each: each CPU's lanes write their own at every answer.
    struct alignas(64) HeadLane {
        std::atomic<unsigned> lane{0};
    };
    const std::unique_ptr<HeadLane[]> head_lane;

    // Around a request handed to libfuse; false once the session ends.
    bool begin_service();
    void end_service();
    // Ends the session loudly (its connection aborted), unless it ends.
    void end_session();
    // The session ends: no request reaches libfuse after this returns.
    void close();
    bool closing() const { return closing_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> closing_{false};
    std::atomic<int> serving_{0};
    std::mutex lock_; // end_ and the close's wait
    std::condition_variable served_;
    std::function<void()> end_;
};

// Work handed to a lane.
struct RingWork {
    enum class Kind {
        add,    // register a new entry of `port`'s queue `queue`
        enlist, // register `entry`
        serve,  // `entry` holds a request: serve it, commit its answer
        commit, // `entry` holds an answer: commit it
    };
    Kind kind = Kind::add;
    std::shared_ptr<RingPort> port;
    unsigned queue = 0;
    std::unique_ptr<RingEntry> entry;

    RingWork();
    RingWork(Kind k, std::shared_ptr<RingPort> p, unsigned q);
    RingWork(Kind k, std::unique_ptr<RingEntry> e);
    RingWork(RingWork&&) noexcept;
    RingWork& operator=(RingWork&&) noexcept;
    ~RingWork();
};

class RingHub {
  public:
    static constexpr unsigned kFirstLanesPerCpu = 2;
    // A lane more starts for each lane stuck in a slow member call: 8 a CPU
    // let 7 callers of a CPU wait on slow members at once while its other
    // requests go on, and bound the threads (8 CPUs: 64) and the watchdog's
    // slots, which are made once for every lane there may be.
    static constexpr unsigned kLanesPerCpu = 8;
    // How long a lane blocked in one request counts as stuck: longer than a
    // lock holder's wait for its CPU on a machine with more runnable threads
    // than CPUs (a few milliseconds), where a lane more only adds to the
    // queue; short against a slow member's call (a disk's seek, a network's
    // round trip, a hung server), whose CPU it frees.
    static constexpr std::chrono::milliseconds kStuckAfter{20};

    // The process's hub.
    static RingHub& instance();
    RingHub();
    RingHub(const RingHub&) = delete;
    RingHub& operator=(const RingHub&) = delete;

    // A session whose INIT asked for rings: every CPU's lanes register an
    // entry of its queue, and `end` ends it loudly should they fail. Null
    // when no lane can serve it.
    std::shared_ptr<RingPort> attach(fuse_session* session, int fuse_fd, std::size_t payload_size,
                                     std::function<void()> end);
    // The session ends: no request of it reaches libfuse after this
    // returns; its entries go as the kernel ends them.
    void detach(const std::shared_ptr<RingPort>& port);

    // For the lanes (vfs2cp_ring_lane.cpp).
    RingPriority* priority() const { return priority_.get(); }
    unsigned cpus() const { return cpus_; }
    // Lanes of `cpu` waiting for a request now.
    std::atomic<unsigned>& waiting(unsigned cpu);
    // A lane starts serving a request (the watchdog then watches it).
    void note_serving();
    // Hands `work` to another lane, of `from`'s CPU first (only to one
    // waiting now when `waiting_only`); false when none took it.
    bool hand_on(RingLane& from, std::vector<RingWork>& work, bool waiting_only);
    // A lane with nothing left asks to end: true when no session is left
    // and nothing came for it (it is off the lists then).
    bool end_lane(RingLane& lane);
    // A lane's first entries are in the kernel (submitted, whether or not
    // the kernel took each).
    void lane_registered(const RingLane& lane);
    // A lane that cannot go on: the sessions of `ending` end, and what came
    // for it goes to another lane, or its sessions end too. The sessions
    // end outside the hub's lock: an end reads every process's mount table.
    void lane_failed(RingLane& lane, std::vector<RingPort*> ending = {});
    // Work no lane can take: its sessions end loudly (their callers get
    // errors, none waits for an answer that cannot come), and so do those
    // of `also`. Not under the hub's lock.
    static void end_sessions(std::vector<RingWork>& work, std::vector<RingPort*> also = {});

  private:
    friend struct RingHubProbe; // the tests' look inside
    // A cache line each: a CPU's lanes count themselves waiting at every request.
    struct alignas(64) Cpu {
        std::vector<std::unique_ptr<RingLane>> lanes;
        std::atomic<unsigned> waiting{0};
        // When its newest lane's first entries went into the kernel: the
        // kernel gives a request to the entry made available last, so only
        // from then does a lane stuck before it hold no one's next request.
        std::int64_t newest_start = 0;
        // Lanes started whose first entries are not in the kernel yet: no
        // other starts beside a stuck one meanwhile.
        std::vector<const RingLane*> starting;
    };

    // On the watchdog, each tick while it asks for it: joins the ended
    // lanes, starts a lane beside one stuck in a request; true while lanes
    // serve (or served since the last tick) or an ended one waits to be
    // joined.
    bool tick(std::int64_t now);
    bool tick_lanes(std::int64_t now);
    std::shared_ptr<RingPort> attach_session(fuse_session* session, int fuse_fd, std::size_t payload_size,
                                             std::function<void()>& end);
    // Under lock_: a lane for `cpu` that starts with `work`; null when its
    // thread cannot start (`work` is left as it was).
    RingLane* start_lane_locked(unsigned cpu, std::vector<RingWork>& work, std::int64_t now);
    // Under lock_: whether `lane` of `cpu` is stuck in a request (blocked
    // since a lane of its CPU last started) with the CPU's next request at
    // risk: none of its CPU's lanes waits, or the entry another session's
    // next request there goes to may be its own.
    bool stuck_locked(unsigned cpu, const RingLane& lane);
    // Under lock_: another lane than `from` (of `cpu` first).
    RingLane* other_lane_locked(const RingLane* from, unsigned cpu, bool waiting_only);
    // Whether the test hook says no lane takes what `from` hands on.
    static bool none_takes(const RingLane& from);
    void retire_locked(RingLane& lane);

    unsigned cpus_ = 1;
    std::unique_ptr<RingPriority> priority_; // the watchdog, from the first attach on
    std::mutex lock_;
    std::vector<std::shared_ptr<RingPort>> ports_;
    std::unique_ptr<Cpu[]> cpu_;
    std::vector<bool> slot_used_; // lane ids, one priority slot each
    std::vector<std::unique_ptr<RingLane>> ended_;
};

} // namespace talvek::vfs2cp
