// The ring threads' priority: a thread waits at idle priority, and the
// watchdog gives it normal priority back when it has not run for a period,
// keeping its CPU normal when it was kept from running by a busy process of
// its CPU, and every CPU normal on a busy machine. A thread stopped as it
// lowers itself is raised, one raised between its two steps stays normal,
// and the watchdog never sets the priority of a thread that has ended.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "last_cpu.h"
#include "vfs2cp_ring_priority.h"

namespace talvek::vfs2cp {
namespace {

using namespace std::chrono_literals;
using talvek::testing::eventually;

constexpr unsigned kNeverBusy = 1U << 30;

int policy_of(pid_t tid)
{
    return ::sched_getscheduler(tid);
}

// The last CPU this process may run on.
using test::last_cpu;

void pin(unsigned cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
}

// Threads that keep their CPUs busy at normal priority until destroyed.
class Spinners {
  public:
    Spinners(unsigned count, int cpu)
    {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this, cpu] {
                if (cpu >= 0)
                    pin(static_cast<unsigned>(cpu));
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Spinners()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A ring thread stand-in: enrolled as thread `index` on `cpu`, it runs the
// steps it is handed one at a time, between them blocked as a ring thread
// waits; it leaves its slot as it ends (setting `leaving` first, when given).
class RingThread {
  public:
    RingThread(RingPriority& priority, unsigned cpu, std::atomic<bool>* leaving = nullptr, unsigned index = 0)
        : thread_([this, &priority, cpu, leaving, index] {
              pin(cpu);
              RingPriority::Slot& slot = priority.enroll(index, cpu);
              slot_ = &slot;
              tid_ = ::gettid();
              std::unique_lock guard(lock_);
              while (true) {
                  changed_.wait(guard, [this] { return step_ != nullptr || stop_; });
                  if (stop_) {
                      guard.unlock();
                      if (leaving != nullptr)
                          *leaving = true;
                      priority.leave(slot);
                      return;
                  }
                  auto step = std::move(step_);
                  step_ = nullptr;
                  busy_ = true;
                  guard.unlock();
                  step(slot);
                  guard.lock();
                  busy_ = false;
                  changed_.notify_all();
              }
          })
    {
        EXPECT_TRUE(eventually([this] { return tid_.load() != 0; }));
    }
    ~RingThread()
    {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Runs `step` on the thread once the step before is done, and waits
    // until it is done too.
    void run(std::function<void(RingPriority::Slot&)> step)
    {
        start(std::move(step));
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return step_ == nullptr && !busy_; });
    }
    // Runs `step` on the thread once the step before is done.
    void start(std::function<void(RingPriority::Slot&)> step)
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return step_ == nullptr && !busy_; });
        step_ = std::move(step);
        changed_.notify_all();
    }
    pid_t tid() const { return tid_; }
    RingPriority::Slot& slot() const { return *slot_; }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void(RingPriority::Slot&)> step_;
    bool busy_ = false;
    bool stop_ = false;
    std::atomic<pid_t> tid_{0};
    std::atomic<RingPriority::Slot*> slot_{nullptr};
    std::thread thread_;
};

// A test's hold on a step of the priority code: the thread that reaches
// `step` for thread `tid` waits there until let go.
class StepHold {
  public:
    StepHold(RingPriorityStep step, pid_t tid)
    {
        held_ = this;
        step_ = step;
        tid_ = tid;
        g_ring_priority_hook = reached;
    }
    ~StepHold()
    {
        let_go();
        g_ring_priority_hook = nullptr;
        held_ = nullptr;
    }
    bool reached_once() { return reached_.load(); }
    void let_go()
    {
        std::lock_guard guard(lock_);
        go_ = true;
        changed_.notify_all();
    }
    // Whether thread `tid` still existed when the step went on.
    bool alive_after() const { return alive_after_.load(); }

  private:
    static void reached(RingPriorityStep step, pid_t tid)
    {
        StepHold* hold = held_.load();
        if (hold == nullptr || step != hold->step_ || tid != hold->tid_ || hold->reached_.exchange(true))
            return;
        std::unique_lock guard(hold->lock_);
        hold->changed_.wait(guard, [&] { return hold->go_; });
        hold->alive_after_ = ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
    }

    static inline std::atomic<StepHold*> held_{nullptr};
    RingPriorityStep step_;
    pid_t tid_ = 0;
    std::atomic<bool> reached_{false};
    std::atomic<bool> alive_after_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    bool go_ = false;
};

std::unique_ptr<RingPriority> start_priority(std::chrono::milliseconds period, unsigned busy_mark,
                                             unsigned threads = 1)
{
    RingPriority::Timing timing;
    timing.period = period;
    timing.hold = 60s;
    timing.busy_mark = busy_mark;
    auto priority = RingPriority::start(CPU_SETSIZE, threads, timing);
    if (priority != nullptr && !priority->lowers())
        priority.reset();
    return priority;
}

TEST(RingPriority, AWaitingThreadHasIdlePriorityUntilTheWatchdogRaisesItAndLowersAgainAfter)
{
    // A long period: the checks of idle priority come well within it.
    auto priority = start_priority(300ms, kNeverBusy);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    RingThread ring(*priority, last_cpu());
    ring.run([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    // Blocked at idle priority, as between an answer and the next request.
    EXPECT_EQ(policy_of(ring.tid()), SCHED_IDLE);
    // Asleep past the period: the watchdog raises it, without holding its CPU.
    EXPECT_TRUE(eventually([&] { return policy_of(ring.tid()) == SCHED_OTHER; }));
    ring.run([&](RingPriority::Slot& slot) {
        priority->after_wait(slot);
        priority->before_wait(slot);
    });
    EXPECT_EQ(policy_of(ring.tid()), SCHED_IDLE);
}

// The steps of the priority code threads reached, as "step tid" records.
class StepLog {
  public:
    StepLog()
    {
        log_ = this;
        g_ring_priority_hook = reached;
    }
    ~StepLog()
    {
        g_ring_priority_hook = nullptr;
        log_ = nullptr;
    }
    bool saw(RingPriorityStep step, pid_t tid)
    {
        std::lock_guard guard(lock_);
        return std::find(seen_.begin(), seen_.end(), std::pair{step, tid}) != seen_.end();
    }

  private:
    static void reached(RingPriorityStep step, pid_t tid)
    {
        if (StepLog* log = log_.load()) {
            std::lock_guard guard(log->lock_);
            log->seen_.emplace_back(step, tid);
        }
    }

    static inline std::atomic<StepLog*> log_{nullptr};
    std::mutex lock_;
    std::vector<std::pair<RingPriorityStep, pid_t>> seen_;
};

TEST(RingPriority, AThreadABusyProcessKeepsFromRunningIsRaisedAndItsCpuStaysNormal)
{
    StepLog steps; // outlives the watchdog, which writes to it
    auto priority = start_priority(5ms, kNeverBusy);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    const unsigned cpu = last_cpu();
    RingThread ring(*priority, cpu);
    std::atomic<bool> spinning{true};
    std::atomic<bool> waited{false};
    {
        Spinners busy(1, static_cast<int>(cpu));
        // At idle priority beside a busy thread of its CPU: it waits to run.
        // (Its own look at its policy would come too late: the watchdog may
        // raise it before it runs again.)
        ring.start([&](RingPriority::Slot& slot) {
            priority->before_wait(slot);
            waited = true;
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
        ASSERT_TRUE(eventually([&] { return waited.load(); }));
        EXPECT_TRUE(steps.saw(RingPriorityStep::lowered, ring.tid())) << "it never lowered itself";
        EXPECT_TRUE(eventually([&] { return policy_of(ring.tid()) == SCHED_OTHER; }));
        spinning = false;
        ring.run([](RingPriority::Slot&) {});
    }
    ring.run([&](RingPriority::Slot& slot) {
        priority->after_wait(slot);
        priority->before_wait(slot);
    });
    EXPECT_EQ(policy_of(ring.tid()), SCHED_OTHER) << "its CPU is held at normal priority";
}

// On a busy CPU a thread stops running as soon as it has lowered itself,
// with the answer of the call it is about to make unsent: stopped there, it
// is raised all the same (before, the watchdog knew nothing of it until the
// thread ran again, which a busy machine put off for seconds).
TEST(RingPriority, AThreadStoppedAsItLowersItselfIsRaised)
{
    auto priority = start_priority(5ms, kNeverBusy);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    RingThread ring(*priority, last_cpu());
    StepHold hold(RingPriorityStep::lowered, ring.tid());
    ring.start([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    ASSERT_TRUE(eventually([&] { return hold.reached_once(); }));
    EXPECT_TRUE(eventually([&] { return policy_of(ring.tid()) == SCHED_OTHER; }));
    hold.let_go();
    ring.run([](RingPriority::Slot&) {});
}

TEST(RingPriority, OnABusyMachineEveryThreadGetsNormalPriority)
{
    auto priority = start_priority(5ms, 1);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    RingThread ring(*priority, last_cpu());
    Spinners busy(3, -1);
    ring.run([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    EXPECT_TRUE(eventually([&] { return policy_of(ring.tid()) == SCHED_OTHER; }));
    ring.run([&](RingPriority::Slot& slot) {
        priority->after_wait(slot);
        priority->before_wait(slot);
    });
    EXPECT_EQ(policy_of(ring.tid()), SCHED_OTHER);
}

// On a machine that stays busy the hold is renewed past its length, so a
// thread does not lower itself when it ends (before, the watchdog slept once
// every thread was raised, and each thread took idle priority again every
// hold, where a busy CPU stopped it).
TEST(RingPriority, OnAMachineThatStaysBusyTheHoldOutlastsItsLength)
{
    RingPriority::Timing timing;
    timing.period = 5ms;
    timing.hold = 50ms;
    timing.busy_mark = 1;
    auto priority = RingPriority::start(CPU_SETSIZE, 1, timing);
    ASSERT_NE(priority, nullptr);
    ASSERT_TRUE(priority->lowers()) << "this process may not leave idle priority";
    RingThread ring(*priority, last_cpu());
    Spinners busy(3, -1);
    ring.run([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    EXPECT_TRUE(eventually([&] { return policy_of(ring.tid()) == SCHED_OTHER; }));
    std::this_thread::sleep_for(4 * timing.hold);
    ring.run([&](RingPriority::Slot& slot) {
        priority->after_wait(slot);
        priority->before_wait(slot);
    });
    EXPECT_EQ(policy_of(ring.tid()), SCHED_OTHER);
}

// A thread the watchdog raised between its beat and its lowering takes
// normal priority back once it has lowered itself (that the beat comes
// first, so the watchdog sees a thread stopped as it lowers itself, is
// AThreadStoppedAsItLowersItselfIsRaised's).
TEST(RingPriority, AThreadRaisedBetweenItsBeatAndItsLoweringEndsAtNormalPriority)
{
    auto priority = start_priority(5ms, kNeverBusy, 2);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    RingThread ring(*priority, last_cpu());
    RingThread other(*priority, last_cpu(), nullptr, 1);
    StepHold hold(RingPriorityStep::beat_stored, ring.tid());
    ring.start([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    ASSERT_TRUE(eventually([&] { return hold.reached_once(); }));
    // Another thread lowers itself, so the watchdog watches: it finds the
    // kept thread's beat stale and raises it before it lowered itself.
    other.run([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    EXPECT_TRUE(eventually([&] { return ring.slot().beat.load() == 0; }));
    hold.let_go();
    ring.run([](RingPriority::Slot&) {});
    EXPECT_EQ(policy_of(ring.tid()), SCHED_OTHER) << "the watchdog raised it: it stays at normal priority";
}

TEST(RingPriority, AThreadThatEndsAtIdlePriorityLeavesNothingForTheWatchdog)
{
    // A long period: the thread ends well within it, at idle priority.
    auto priority = start_priority(300ms, kNeverBusy, 2);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    auto ring = std::make_unique<RingThread>(*priority, last_cpu());
    RingThread other(*priority, last_cpu(), nullptr, 1);
    const pid_t tid = ring->tid();
    RingPriority::Slot& slot = ring->slot();
    StepHold hold(RingPriorityStep::setting_policy, tid);
    ring->run([&](RingPriority::Slot& s) { priority->before_wait(s); });
    ASSERT_EQ(policy_of(tid), SCHED_IDLE);
    ring.reset();
    EXPECT_EQ(slot.beat.load(), 0) << "its slot still shows a beat at idle priority";
    // A thread lowered after it is raised past the period: the watchdog has
    // looked at the ended thread's slot by then.
    other.run([&](RingPriority::Slot& s) { priority->before_wait(s); });
    EXPECT_TRUE(eventually([&] { return policy_of(other.tid()) == SCHED_OTHER; }));
    EXPECT_FALSE(hold.reached_once()) << "the watchdog went to set the priority of a thread that had ended";
}

TEST(RingPriority, TheWatchdogSetsNoPriorityOnAThreadThatHasEnded)
{
    auto priority = start_priority(5ms, kNeverBusy);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    std::atomic<bool> leaving{false};
    auto ring = std::make_unique<RingThread>(*priority, last_cpu(), &leaving);
    const pid_t tid = ring->tid();
    StepHold hold(RingPriorityStep::setting_policy, tid);
    ring->run([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    // Asleep past the period: the watchdog is about to raise it.
    ASSERT_TRUE(eventually([&] { return hold.reached_once(); }));
    std::thread end([&] { ring.reset(); });
    // The thread ends, or waits for the watchdog to be done with its id.
    ASSERT_TRUE(eventually([&] { return leaving.load() && !thread_runnable(tid); }));
    hold.let_go();
    end.join();
    EXPECT_TRUE(hold.alive_after()) << "the watchdog set the priority of a thread that had ended";
}

} // namespace
} // namespace talvek::vfs2cp
