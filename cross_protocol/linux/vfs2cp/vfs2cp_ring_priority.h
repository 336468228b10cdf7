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
// (checked each period), how long its CPU's threads then stay normal, and
// how many other threads running or waiting to run make the machine busy
// (0: half the CPUs, at least 2).
struct RingPriorityTiming {
    std::chrono::nanoseconds period{std::chrono::milliseconds(1)};
    std::chrono::nanoseconds hold{std::chrono::seconds(1)};
    unsigned busy_mark = 0;
    // For tests: runs on a ring thread right after it lowered itself, where
    // a busy CPU stops it.
    std::function<void()> lowered;
};

class RingPriority {
  public:
    using Timing = RingPriorityTiming;
    // One ring thread's state, shared with the watchdog.
    struct Slot {
        pid_t tid = 0;
        unsigned cpu = 0;
        // While at idle priority, when the thread last started or ended a
        // wait; while it lowers itself, minus that time; 0 at normal priority.
        std::atomic<std::int64_t> beat{0};
    };

    // Room for `threads` ring threads over `cpus` CPUs. Null when a thread
    // cannot take its normal priority back after lowering it (the process
    // lacks CAP_SYS_NICE): ring threads then keep their normal priority.
    static std::unique_ptr<RingPriority> start(unsigned cpus, unsigned threads, Timing timing = {});
    // Stops the watchdog; the ring threads have ended.
    ~RingPriority();
    RingPriority(const RingPriority&) = delete;
    RingPriority& operator=(const RingPriority&) = delete;

    // Called once by ring thread `index`, pinned to `cpu`.
    Slot& enroll(unsigned index, unsigned cpu);
    // Before the call that answers and waits: idle priority, unless the
    // watchdog holds this thread's CPU at normal priority.
    void before_wait(Slot& slot);
    // Once that call returns.
    void after_wait(Slot& slot);

  private:
    RingPriority(unsigned cpus, unsigned threads, Timing timing);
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
