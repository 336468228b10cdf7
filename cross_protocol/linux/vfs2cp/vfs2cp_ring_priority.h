// The priority a ring thread runs at. It answers a request and waits for
// the next in one system call; the answer wakes the caller while the thread
// still runs on the caller's CPU, and the scheduler then moves the caller
// to an idle CPU, which a virtual machine must first wake from a halt,
// unless all that runs on its own CPU has idle priority (SCHED_IDLE). So
// the ring threads run at idle priority: a caller keeps its CPU, and an
// answer that needs no waiting caller (a RELEASE) waits until its caller
// sleeps instead of preempting it.
//
// At idle priority a thread yields to any other process of its CPU, so one
// that shares the CPU with a busy process would wait long: a watchdog gives
// a thread that has not started or ended a wait for longer than a period
// its normal priority back, and when that thread was waiting to run, keeps
// every thread of its CPU at normal priority for a while. On a busy machine
// (more than half its CPUs' worth of threads running or waiting to run)
// every ring thread keeps normal priority while it stays busy and for a while
// after: its CPUs do not halt then, and a CPU whose ring threads had idle
// priority would look idle to the scheduler, which puts other processes
// there in front of them.
//
// The watchdog is the ring road's one periodic thread: it also calls a
// ticker (the ring hub's, which starts and ends ring threads) each period
// while a thread has idle priority, and every tick (longer) otherwise,
// while the ticker asks for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvek::vfs2cp {

// How long a thread may keep idle priority before the watchdog raises it
// (checked each period), how long its CPU's threads then stay normal, how
// many other threads running or waiting to run make the machine busy (0:
// half the CPUs, at least 2), and how often the ticker is called while no
// thread has idle priority.
struct RingPriorityTiming {
    std::chrono::nanoseconds period{std::chrono::milliseconds(1)};
    std::chrono::nanoseconds hold{std::chrono::seconds(1)};
    unsigned busy_mark = 0;
    std::chrono::nanoseconds tick{std::chrono::milliseconds(10)};
};

// Test hook: the steps where a test may hold a ring thread (its beat
// stored, its priority not lowered yet; or just lowered, where a busy CPU
// stops it) or the watchdog (about to set the priority of thread `tid`,
// which cannot end meanwhile).
enum class RingPriorityStep { beat_stored, lowered, setting_policy };
using RingPriorityHook = void (*)(RingPriorityStep step, pid_t tid);
extern std::atomic<RingPriorityHook> g_ring_priority_hook;

// Whether thread `tid` of this process runs or waits to run (not blocked).
bool thread_runnable(pid_t tid);
// The monotonic clock in nanoseconds, the ring road's time.
std::int64_t ring_clock_ns();

class RingPriority {
  public:
    using Timing = RingPriorityTiming;
    // Called each period while the watchdog is awake, with the time; true
    // while it wants the next period too.
    using Ticker = std::function<bool(std::int64_t now)>;

    // One ring thread's state, shared with the watchdog.
    struct Slot {
        // The watchdog sets a thread's priority by its id under this lock,
        // and a thread leaves its slot under it, so the id it uses belongs
        // to a thread that has not ended.
        std::mutex lock;
        pid_t tid = 0; // under `lock`; 0 once the thread left
        unsigned cpu = 0;
        // While at idle priority, when the thread last started or ended a
        // wait; 0 at normal priority.
        std::atomic<std::int64_t> beat{0};
    };

    // Room for `threads` ring threads over `cpus` CPUs, and the watchdog.
    // Null only when the watchdog cannot start. When a thread cannot take
    // its normal priority back after lowering it (the process lacks
    // CAP_SYS_NICE) ring threads keep their normal priority (lowers() is
    // false) and the watchdog only ticks.
    static std::unique_ptr<RingPriority> start(unsigned cpus, unsigned threads, Timing timing = {},
                                               Ticker ticker = {});
    // Stops the watchdog; the ring threads have left their slots.
    ~RingPriority();
    RingPriority(const RingPriority&) = delete;
    RingPriority& operator=(const RingPriority&) = delete;

    bool lowers() const { return lowers_; }
    // Called by ring thread `index`, pinned to `cpu`, before its first wait.
    Slot& enroll(unsigned index, unsigned cpu);
    // Called by that thread before it ends.
    void leave(Slot& slot);
    // Before the call that answers and waits: idle priority, unless the
    // watchdog holds this thread's CPU at normal priority.
    void before_wait(Slot& slot);
    // Once that call returns.
    void after_wait(Slot& slot);
    // Wakes the watchdog when it sleeps (the ticker has work), cheaply
    // when it is awake.
    void wake();

  private:
    RingPriority(unsigned cpus, unsigned threads, Timing timing, Ticker ticker, bool lowers);
    void watch();
    // Gives `slot`'s thread its normal priority back when its last beat at
    // idle priority came before `limit`; true when it did. `waiting`, when
    // given, tells whether the thread was waiting to run.
    bool restore_if_stale(Slot& slot, std::int64_t limit, bool* waiting = nullptr);

    // Whether more threads run or wait to run than the machine's busy mark.
    bool machine_busy();
    // Gives every thread its normal priority back and keeps it until `until`.
    void hold_all(std::int64_t until);

    Timing timing_;
    Ticker ticker_;
    bool lowers_ = false;
    std::vector<Slot> slots_;
    std::atomic<std::int64_t> busy_until_{0};                 // every thread stays normal until then
    int loadavg_fd_ = -1;                                     // /proc/loadavg, read by the watchdog
    std::unique_ptr<std::atomic<std::int64_t>[]> held_until_; // a CPU's threads stay normal until then
    unsigned cpus_ = 0;

    std::mutex lock_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    std::atomic<bool> parked_{false};
    std::thread watchdog_;
};

} // namespace talvek::vfs2cp
