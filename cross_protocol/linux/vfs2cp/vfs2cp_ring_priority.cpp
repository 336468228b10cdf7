// The priority a ring thread waits at (see vfs2cp_ring_priority.h).
#include "vfs2cp_ring_priority.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "qx/qx_log.h"

namespace talvek::vfs2cp {
namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// 0 or an errno; `tid` 0 is the calling thread.
int set_policy(pid_t tid, int policy)
{
    const sched_param none{};
    return ::sched_setscheduler(tid, policy, &none) == 0 ? 0 : errno;
}

} // namespace

std::int64_t ring_clock_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The state letter of the thread's stat record, which follows the name in
// parentheses.
bool thread_runnable(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t length = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    const char* name_end = std::strrchr(text, ')');
    return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R';
}

namespace {

// 0 when a thread may lower its priority to idle and raise it again;
// leaving idle priority needs CAP_SYS_NICE or a nice limit that allows it.
int try_lower_and_raise()
{
    int result = EAGAIN;
    try {
        std::thread probe([&result] {
            result = set_policy(0, SCHED_IDLE);
            if (result == 0)
                result = set_policy(0, SCHED_OTHER);
        });
        probe.join();
    } catch (const std::system_error&) {
    }
    return result;
}

} // namespace

std::atomic<RingPriorityHook> g_ring_priority_hook{nullptr};

namespace {

void reached(RingPriorityStep step, pid_t tid)
{
    if (RingPriorityHook hook = g_ring_priority_hook.load(std::memory_order_relaxed))
        hook(step, tid);
}

} // namespace

std::unique_ptr<RingPriority> RingPriority::start(unsigned cpus, unsigned threads, Timing timing,
                                                  Ticker ticker)
{
    const int error = try_lower_and_raise();
    if (error != 0)
        QX_LOG(kLog, QX_LOG_ALWAYS,
               "FUSE ring threads keep their normal priority: idle priority could not be left again. "
               "Result is %d",
               error);
    std::unique_ptr<RingPriority> priority(
        new (std::nothrow) RingPriority(cpus, threads, timing, std::move(ticker), error == 0));
    if (priority == nullptr)
        return nullptr;
    try {
        priority->watchdog_ = std::thread([raw = priority.get()] { raw->watch(); });
    } catch (const std::system_error& e) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring priority watchdog could not start: %s", e.what());
        return nullptr;
    }
    return priority;
}

RingPriority::RingPriority(unsigned cpus, unsigned threads, Timing timing, Ticker ticker, bool lowers)
    : timing_(timing), ticker_(std::move(ticker)), lowers_(lowers), slots_(threads),
      held_until_(std::make_unique<std::atomic<std::int64_t>[]>(cpus)), cpus_(cpus)
{
}

RingPriority::~RingPriority()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (watchdog_.joinable())
        watchdog_.join();
    if (loadavg_fd_ >= 0)
        ::close(loadavg_fd_);
}

RingPriority::Slot& RingPriority::enroll(unsigned index, unsigned cpu)
{
    Slot& slot = slots_.at(index);
    std::lock_guard guard(slot.lock);
    slot.tid = ::gettid();
    slot.cpu = cpu < cpus_ ? cpu : 0;
    slot.beat.store(0, std::memory_order_relaxed);
    return slot;
}

void RingPriority::leave(Slot& slot)
{
    // Waits for a watchdog that is setting this thread's priority by its id.
    std::lock_guard guard(slot.lock);
    slot.tid = 0;
    slot.beat.store(0, std::memory_order_relaxed);
}

void RingPriority::before_wait(Slot& slot)
{
    const std::int64_t now = ring_clock_ns();
    std::int64_t beat = slot.beat.load(std::memory_order_relaxed);
    if (beat != 0) {
        // The watchdog may have raised the thread meanwhile: then it stays 0.
        slot.beat.compare_exchange_strong(beat, now, std::memory_order_relaxed);
        return;
    }
    if (!lowers_ || now < held_until_[slot.cpu].load(std::memory_order_relaxed) ||
        now < busy_until_.load(std::memory_order_relaxed))
        return;
    // The beat first: a thread kept from running between the two steps is
    // seen by the watchdog, never at idle priority unwatched. Paired with
    // the watchdog's park: one of the two sees the other.
    slot.beat.store(now, std::memory_order_seq_cst);
    wake();
    reached(RingPriorityStep::beat_stored, slot.tid);
    if (set_policy(0, SCHED_IDLE) != 0) {
        std::int64_t stored = now;
        slot.beat.compare_exchange_strong(stored, 0, std::memory_order_relaxed);
        return;
    }
    reached(RingPriorityStep::lowered, slot.tid);
    // The watchdog found the beat stale and raised the thread before it
    // lowered itself: normal priority again, as the watchdog decided.
    if (slot.beat.load(std::memory_order_seq_cst) == 0)
        set_policy(0, SCHED_OTHER);
}

void RingPriority::after_wait(Slot& slot)
{
    std::int64_t beat = slot.beat.load(std::memory_order_relaxed);
    if (beat != 0)
        slot.beat.compare_exchange_strong(beat, ring_clock_ns(), std::memory_order_relaxed);
}

void RingPriority::wake()
{
    if (!parked_.load(std::memory_order_seq_cst))
        return;
    std::lock_guard guard(lock_);
    woken_ = true;
    wake_.notify_one();
}

bool RingPriority::restore_if_stale(Slot& slot, std::int64_t limit, bool* waiting)
{
    std::int64_t beat = slot.beat.load(std::memory_order_acquire);
    if (beat == 0 || beat > limit)
        return false;
    // A thread that beat meanwhile is left alone.
    if (!slot.beat.compare_exchange_strong(beat, 0, std::memory_order_acq_rel))
        return false;
    std::lock_guard guard(slot.lock);
    if (slot.tid == 0)
        return false; // it left its slot: its id may be another thread's now
    reached(RingPriorityStep::setting_policy, slot.tid);
    if (waiting != nullptr)
        *waiting = thread_runnable(slot.tid);
    set_policy(slot.tid, SCHED_OTHER);
    return true;
}

bool RingPriority::machine_busy()
{
    // The fourth field of the load record: threads running or waiting to
    // run now, this one among them, "/", threads in all.
    char text[128];
    const ssize_t length = loadavg_fd_ < 0 ? -1 : ::pread(loadavg_fd_, text, sizeof(text) - 1, 0);
    if (length <= 0)
        return false;
    text[length] = '\0';
    unsigned running = 0;
    if (std::sscanf(text, "%*s %*s %*s %u/", &running) != 1 || running == 0)
        return false;
    const unsigned mark = timing_.busy_mark != 0 ? timing_.busy_mark : std::max(2U, cpus_ / 2);
    return running - 1 > mark;
}

void RingPriority::hold_all(std::int64_t until)
{
    busy_until_.store(until, std::memory_order_relaxed);
    for (Slot& slot : slots_)
        restore_if_stale(slot, until);
}

void RingPriority::watch()
{
    loadavg_fd_ = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    pthread_setname_np(pthread_self(), "kova-priority");
    const auto any_lowered = [this] {
        for (const Slot& slot : slots_)
            if (slot.beat.load(std::memory_order_seq_cst) != 0)
                return true;
        return false;
    };
    bool ticking = ticker_ != nullptr;
    std::unique_lock guard(lock_);
    while (!stopping_) {
        // While the machine is held busy the watch goes on, so that the hold
        // is renewed and no thread lowers itself at its end: a busy CPU would
        // stop that thread, with its answer unsent, until the next check.
        if (!ticking && !any_lowered() && ring_clock_ns() >= busy_until_.load(std::memory_order_relaxed)) {
            // Nothing to watch: sleep until a thread lowers itself or the
            // ticker has work. Paired with before_wait and wake: either
            // they see the watchdog parked, or it sees what they changed.
            parked_.store(true, std::memory_order_seq_cst);
            guard.unlock();
            const bool work = ticker_ != nullptr && ticker_(ring_clock_ns());
            guard.lock();
            if (!work && !any_lowered())
                wake_.wait(guard, [this] { return woken_ || stopping_; });
            parked_.store(false, std::memory_order_relaxed);
            woken_ = false;
            ticking = ticker_ != nullptr;
            continue;
        }
        const auto wait = any_lowered() ? timing_.period : timing_.tick;
        if (wake_.wait_for(guard, wait, [this] { return stopping_; }))
            break;
        guard.unlock();
        const std::int64_t now = ring_clock_ns();
        if (lowers_ && machine_busy()) {
            hold_all(now + timing_.hold.count());
        } else if (lowers_) {
            const std::int64_t limit = now - timing_.period.count();
            for (Slot& slot : slots_) {
                bool waiting = false;
                if (restore_if_stale(slot, limit, &waiting) && waiting)
                    held_until_[slot.cpu].store(now + timing_.hold.count(), std::memory_order_relaxed);
            }
        }
        ticking = ticker_ != nullptr && ticker_(now);
        guard.lock();
    }
}

} // namespace talvek::vfs2cp
