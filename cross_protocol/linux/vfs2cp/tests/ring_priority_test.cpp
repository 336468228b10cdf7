// The ring threads' priority: a thread waits at idle priority, and the
// watchdog gives it normal priority back when it has not run for a period,
// keeping its CPU normal when it was kept from running by a busy process of
// its CPU, and every CPU normal on a busy machine.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "child_process.h"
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
unsigned last_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    unsigned last = 0;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            last = cpu;
    return last;
}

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

// A ring thread stand-in: enrolled as thread 0 on `cpu`, it runs the steps
// it is handed one at a time, between them blocked as a ring thread waits.
class RingThread {
  public:
    RingThread(RingPriority& priority, unsigned cpu)
        : thread_([this, &priority, cpu] {
              pin(cpu);
              RingPriority::Slot& slot = priority.enroll(0, cpu);
              tid_ = ::gettid();
              std::unique_lock guard(lock_);
              while (true) {
                  changed_.wait(guard, [this] { return step_ != nullptr || stop_; });
                  if (stop_)
                      return;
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

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void(RingPriority::Slot&)> step_;
    bool busy_ = false;
    bool stop_ = false;
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

std::unique_ptr<RingPriority> start_priority(std::chrono::milliseconds period, unsigned busy_mark)
{
    RingPriority::Timing timing;
    timing.period = period;
    timing.hold = 60s;
    timing.busy_mark = busy_mark;
    return RingPriority::start(CPU_SETSIZE, 1, timing);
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

TEST(RingPriority, AThreadABusyProcessKeepsFromRunningIsRaisedAndItsCpuStaysNormal)
{
    auto priority = start_priority(5ms, kNeverBusy);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    const unsigned cpu = last_cpu();
    RingThread ring(*priority, cpu);
    std::atomic<bool> spinning{true};
    std::atomic<int> lowered_to{-1};
    {
        Spinners busy(1, static_cast<int>(cpu));
        // At idle priority beside a busy thread of its CPU: it waits to run.
        ring.start([&](RingPriority::Slot& slot) {
            priority->before_wait(slot);
            lowered_to = policy_of(0);
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
        ASSERT_TRUE(eventually([&] { return lowered_to.load() != -1; }));
        EXPECT_EQ(lowered_to.load(), SCHED_IDLE);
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
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false;
    bool go_on = false;
    RingPriority::Timing timing;
    timing.period = 5ms;
    timing.hold = 60s;
    timing.busy_mark = kNeverBusy;
    timing.lowered = [&] {
        std::unique_lock guard(lock);
        stopped = true;
        changed.notify_all();
        changed.wait(guard, [&] { return go_on; });
    };
    auto priority = RingPriority::start(CPU_SETSIZE, 1, timing);
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
    RingThread ring(*priority, last_cpu());
    ring.start([&](RingPriority::Slot& slot) { priority->before_wait(slot); });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return stopped; });
    }
    EXPECT_TRUE(eventually([&] { return policy_of(ring.tid()) == SCHED_OTHER; }));
    {
        std::lock_guard guard(lock);
        go_on = true;
    }
    changed.notify_all();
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
    ASSERT_NE(priority, nullptr) << "this process may not leave idle priority";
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

} // namespace
} // namespace talvek::vfs2cp
