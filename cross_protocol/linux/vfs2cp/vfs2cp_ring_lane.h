// A ring thread (a lane): pinned to its CPU, with an io_uring of its own
// holding one entry of every session's queue for that CPU. It serves the
// requests the kernel puts in its entries and commits each answer with the
// fetch of the next request in one io_uring_enter; between requests it
// waits at idle priority (vfs2cp_ring_priority.h), and after a while with
// no request it gives back the pages of its entries' buffers.
//
// What a lane holds never stays unanswered: when its io_uring_enter fails,
// the requests and answers it holds go to another lane (a commit may come
// from any ring), and when no lane takes them their sessions end loudly;
// when the failure lasts, its waiting entries are of no use (the kernel
// copies a request into an entry only on the lane that submitted the
// entry's command), so it sends its answers through a ring of the moment,
// the sessions it serves end loudly and the service mounts their pools
// again. A commit the kernel refuses is sent once more; refused again, its
// session ends the same way (the kernel keeps the request until then).
//
// The pages given back read as zeros: a lane gives them back only once a
// whole batch of completions is in and no request came since the timer was
// armed, so never those of an entry holding a request or an answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vfs2cp_io_ring.h"
#include "vfs2cp_ring_hub.h"

namespace talvek::vfs2cp {

// Test hook: an errno the next io_uring_enter of a lane of `cpu`, with
// `queued` submissions to make, fails with instead of entering (0: it
// enters).
using RingEnterHook = int (*)(unsigned cpu, unsigned queued);
extern std::atomic<RingEnterHook> g_ring_enter_hook;

class alignas(64) RingLane { // its counters apart from other lanes'
  public:
    // Lane `id` (its priority slot) of `cpu`, with `first` in its inbox.
    RingLane(RingHub& hub, unsigned cpu, unsigned id, std::vector<RingWork> first);
    // Joins the thread.
    ~RingLane();
    RingLane(const RingLane&) = delete;
    RingLane& operator=(const RingLane&) = delete;

    // Starts the thread; false when it cannot.
    bool start();
    // Hands it work (any thread); it takes it when it next wakes.
    void give(std::vector<RingWork> work);
    // Wakes it to look at its inbox and at the hub.
    void wake();
    // The work given and not taken yet (under the hub's lock, once the
    // lane is off the lists).
    std::vector<RingWork> take_inbox();
    bool inbox_empty();

    unsigned cpu() const { return cpu_; }
    unsigned id() const { return id_; }
    // Its thread's id (0 before it runs).
    pid_t tid() const { return tid_.load(std::memory_order_acquire); }
    bool waiting_now() const { return waiting_now_.load(std::memory_order_relaxed); }
    // Whether its io_uring_enter fails now.
    bool failing() const { return failing_.load(std::memory_order_relaxed); }
    // When it started serving the request it serves (0: none), and that
    // request's session.
    std::int64_t serving_since() const { return serving_since_.load(std::memory_order_seq_cst); }
    const RingPort* serving_port() const { return serving_port_.load(std::memory_order_acquire); }
    // Requests it has taken so far.
    std::uint64_t served() const { return served_.load(std::memory_order_relaxed); }
    // The watchdog's last look at served() (the hub's, under its lock).
    std::uint64_t served_seen = 0;

  private:
    struct Pending {
        RingWork::Kind kind;
        RingEntry* entry;      // null: one of the lane's own (below)
        std::uint64_t tag = 0; // then: the wake-up poll or the trim timer
    };

    void run();
    void take(std::vector<RingWork> work);
    io_uring_sqe* submission();
    void queue_register(RingEntry* entry);
    void queue_commit(RingEntry* entry);
    // Queues `entry`'s registration or commit (`kind`), or hands it on when
    // no submission slot is free.
    void queue(RingEntry* entry, RingWork::Kind kind);
    void arm_wake();
    // A timer that fires after the idle time that gives the entries' pages
    // back: armed when a request was served and none is armed.
    void arm_trim();
    void on_trim_timer();
    // Submits what is queued, waiting for a completion when `wait`; false
    // when the lane cannot go on.
    bool enter(bool wait);
    bool on_enter_failure(int error);
    // Hands `work` to another lane; when none takes it, its sessions end.
    void hand_on_or_end(std::vector<RingWork>& work);
    // Commits `answers` through `spare`, a ring of the moment; how many of
    // them, from the first, it sent.
    std::size_t send_answers(IoRing& spare, std::vector<RingWork>& answers);
    void reap();
    void on_entry_failure(RingEntry* entry, int error);
    void serve_held();
    void hand_extra_requests();
    std::unique_ptr<RingEntry> release(RingEntry* entry);
    void drop(RingEntry* entry);

    RingHub& hub_;
    const unsigned cpu_;
    const unsigned id_;
    int wake_fd_ = -1;
    std::mutex inbox_lock_;
    std::vector<RingWork> inbox_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> waiting_now_{false};
    std::atomic<bool> failing_{false};
    std::atomic<std::int64_t> serving_since_{0};
    std::atomic<const RingPort*> serving_port_{nullptr};
    std::atomic<std::uint64_t> served_{0};

    // The lane's own, on its thread. The ring goes before the entries.
    std::vector<std::unique_ptr<RingEntry>> entries_;
    IoRing ring_;
    std::deque<RingEntry*> held_; // requests arrived and not served yet
    std::deque<Pending> pending_; // what the queued submissions carry, in order
    bool answering_ = false;      // an answer goes with the next wait
    bool wake_armed_ = false;
    bool trim_armed_ = false;
    bool served_since_trim_armed_ = false;
    __kernel_timespec trim_after_{};
    bool ended_ = false;             // it cannot go on: it ends
    std::int64_t failing_since_ = 0; // io_uring_enter has failed since then
    RingPriority::Slot* slot_ = nullptr;
    std::thread thread_;
};

} // namespace talvek::vfs2cp
