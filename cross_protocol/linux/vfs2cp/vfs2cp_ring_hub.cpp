// FUSE requests over io_uring for every session of the process (see
// vfs2cp_ring_hub.h).
#include "vfs2cp_ring_hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "qx/qx_allocation_guard.h"
#include "qx/qx_log.h"
#include "qx/qx_process_lifetime.h"
#include "vfs2cp_memory_back.h"
#include "vfs2cp_ring_entry.h"
#include "vfs2cp_ring_lane.h"

namespace talvek::vfs2cp {

std::atomic<RingHandOnHook> g_ring_hand_on_hook{nullptr};
std::atomic<RingEndHook> g_ring_end_hook{nullptr};

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// The number of CPUs the kernel may ever run ("0-7": 8), which is its
// number of queues.
unsigned possible_cpus()
{
    std::ifstream in("/sys/devices/system/cpu/possible");
    std::string text;
    std::getline(in, text);
    const auto last = text.find_last_of("-,");
    const char* number = text.c_str() + (last == std::string::npos ? 0 : last + 1);
    const unsigned highest = static_cast<unsigned>(std::strtoul(number, nullptr, 10));
    return text.empty() ? 1 : highest + 1;
}

} // namespace

RingPort::RingPort(fuse_session* s, int descriptor, std::size_t payload, unsigned queues,
                   std::function<void()> end)
    : session(s), fd(descriptor), payload_size(payload), head_lane(std::make_unique<HeadLane[]>(queues)),
      end_(std::move(end))
{
}

RingPort::~RingPort()
{
    if (fd >= 0)
        ::close(fd);
}

bool RingPort::begin_service()
{
    serving_.fetch_add(1, std::memory_order_seq_cst);
    if (!closing_.load(std::memory_order_seq_cst))
        return true;
    end_service();
    return false;
}

void RingPort::end_service()
{
    // Paired with close: either it sees no request served, or this sees it closing.
    if (serving_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closing_.load(std::memory_order_seq_cst)) {
        std::lock_guard guard(lock_);
        served_.notify_all();
    }
}

void RingPort::end_session()
{
    if (RingEndHook hook = g_ring_end_hook.load(std::memory_order_relaxed))
        hook();
    std::lock_guard guard(lock_); // close waits for an end under way
    if (end_ != nullptr && !closing())
        end_();
    end_ = nullptr;
}

void RingPort::close()
{
    closing_.store(true, std::memory_order_seq_cst);
    std::unique_lock guard(lock_);
    end_ = nullptr;
    served_.wait(guard, [this] { return serving_.load(std::memory_order_seq_cst) == 0; });
}

RingWork::RingWork() = default;
RingWork::RingWork(Kind k, std::shared_ptr<RingPort> p, unsigned q) : kind(k), port(std::move(p)), queue(q) {}
RingWork::RingWork(Kind k, std::unique_ptr<RingEntry> e) : kind(k), entry(std::move(e)) {}
RingWork::RingWork(RingWork&&) noexcept = default;
RingWork& RingWork::operator=(RingWork&&) noexcept = default;
RingWork::~RingWork() = default;

RingHub& RingHub::instance()
{
    return qx_process_lifetime<RingHub>();
}

RingHub::RingHub()
    : cpus_(possible_cpus()), cpu_(std::make_unique<Cpu[]>(cpus_)), slot_used_(cpus_ * kLanesPerCpu, false)
{
}

std::atomic<unsigned>& RingHub::waiting(unsigned cpu)
{
    return cpu_[cpu].waiting;
}

std::shared_ptr<RingPort> RingHub::attach(fuse_session* session, int fuse_fd, std::size_t payload_size,
                                          std::function<void()> end)
{
    return qx_guard_allocation_as([&] { return attach_session(session, fuse_fd, payload_size, end); },
                                  [] { return std::shared_ptr<RingPort>(); });
}

std::shared_ptr<RingPort> RingHub::attach_session(fuse_session* session, int fuse_fd,
                                                  std::size_t payload_size, std::function<void()>& end)
{
    // The commands name the session by a descriptor of the ring's own: the
    // session's is closed when it ends, and its number may be reused.
    const int fd = ::fcntl(fuse_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    std::shared_ptr<RingPort> port = qx_guard_allocation_as(
        [&] { return std::make_shared<RingPort>(session, fd, payload_size, cpus_, std::move(end)); },
        [] { return std::shared_ptr<RingPort>(); });
    if (port == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard guard(lock_);
    // The watchdog, for good: it sleeps while no lane needs it.
    if (priority_ == nullptr)
        priority_ = RingPriority::start(cpus_, cpus_ * kLanesPerCpu, {},
                                        [this](std::int64_t now) { return tick(now); });
    const std::int64_t now = ring_clock_ns();
    bool started = false;
    std::vector<unsigned> orphans; // queues no lane of their CPU can take
    for (unsigned cpu = 0; cpu < cpus_; ++cpu) {
        std::vector<RingWork> work;
        work.emplace_back(RingWork::Kind::add, port, cpu);
        if (cpu_[cpu].lanes.empty()) {
            for (const auto& other : ports_)
                work.emplace_back(RingWork::Kind::add, other, cpu);
            for (unsigned i = 0; i < kFirstLanesPerCpu; ++i) {
                std::vector<RingWork> copy;
                for (const RingWork& w : work)
                    copy.emplace_back(RingWork::Kind::add, w.port, cpu);
                if (start_lane_locked(cpu, copy, now) != nullptr)
                    started = true;
            }
            if (cpu_[cpu].lanes.empty())
                orphans.push_back(cpu);
            continue;
        }
        for (auto& lane : cpu_[cpu].lanes) {
            std::vector<RingWork> one;
            one.emplace_back(RingWork::Kind::add, port, cpu);
            lane->give(std::move(one));
        }
    }
    // The kernel sends no request over the rings before every queue has an
    // entry: a lane of another CPU takes the queue of a CPU without one.
    for (unsigned queue : orphans) {
        RingLane* foster = other_lane_locked(nullptr, queue, false);
        if (foster == nullptr)
            return nullptr;
        std::vector<RingWork> work;
        work.emplace_back(RingWork::Kind::add, port, queue);
        for (const auto& other : ports_)
            work.emplace_back(RingWork::Kind::add, other, queue);
        foster->give(std::move(work));
    }
    ports_.push_back(port);
    if (started && ports_.size() == 1)
        QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE requests over io_uring: %u queues, %u threads each", cpus_,
               kFirstLanesPerCpu);
    return port;
}

void RingHub::detach(const std::shared_ptr<RingPort>& port)
{
    if (port == nullptr)
        return;
    port->close();
    std::lock_guard guard(lock_);
    std::erase(ports_, port);
    if (!ports_.empty())
        return;
    // The lanes end once their entries have.
    for (unsigned cpu = 0; cpu < cpus_; ++cpu)
        for (auto& lane : cpu_[cpu].lanes)
            lane->wake();
}

void RingHub::note_serving()
{
    if (priority_ != nullptr)
        priority_->wake();
}

RingLane* RingHub::start_lane_locked(unsigned cpu, std::vector<RingWork>& work, std::int64_t now)
{
    const auto free_slot = std::find(slot_used_.begin(), slot_used_.end(), false);
    if (free_slot == slot_used_.end())
        return nullptr;
    const auto id = static_cast<unsigned>(free_slot - slot_used_.begin());
    std::unique_ptr<RingLane> lane = qx_guard_allocation_as(
        [&] {
            auto made = std::make_unique<RingLane>(*this, cpu, id, std::move(work));
            cpu_[cpu].lanes.reserve(cpu_[cpu].lanes.size() + 1);
            return made;
        },
        [] { return std::unique_ptr<RingLane>(); });
    if (lane == nullptr)
        return nullptr;
    if (!lane->start()) {
        work = lane->take_inbox();
        return nullptr;
    }
    *free_slot = true;
    cpu_[cpu].starting.push_back(lane.get());
    cpu_[cpu].lanes.push_back(std::move(lane));
    return cpu_[cpu].lanes.back().get();
}

bool RingHub::none_takes(const RingLane& from)
{
    const RingHandOnHook hook = g_ring_hand_on_hook.load(std::memory_order_relaxed);
    return hook != nullptr && hook(from.cpu());
}

RingLane* RingHub::other_lane_locked(const RingLane* from, unsigned cpu, bool waiting_only)
{
    if (from != nullptr && none_takes(*from))
        return nullptr;
    // A lane whose io_uring_enter fails takes nothing.
    RingLane* busy = nullptr;
    for (auto& lane : cpu_[cpu].lanes) {
        if (lane.get() == from || lane->failing())
            continue;
        if (lane->waiting_now())
            return lane.get();
        busy = lane.get();
    }
    if (waiting_only)
        return nullptr;
    if (busy != nullptr)
        return busy;
    for (unsigned other = 0; other < cpus_; ++other)
        for (auto& lane : cpu_[other].lanes)
            if (lane.get() != from && !lane->failing())
                return lane.get();
    return nullptr;
}

bool RingHub::hand_on(RingLane& from, std::vector<RingWork>& work, bool waiting_only)
{
    std::lock_guard guard(lock_);
    RingLane* to = other_lane_locked(&from, from.cpu(), waiting_only);
    if (to == nullptr && !waiting_only && !none_takes(from))
        to = start_lane_locked(from.cpu(), work, ring_clock_ns()); // past the cap: what it holds must go on
    if (to == nullptr)
        return false;
    if (!work.empty())
        to->give(std::move(work));
    work.clear();
    return true;
}

void RingHub::lane_registered(const RingLane& lane)
{
    std::lock_guard guard(lock_);
    Cpu& c = cpu_[lane.cpu()];
    const auto it = std::find(c.starting.begin(), c.starting.end(), &lane);
    if (it == c.starting.end())
        return;
    c.starting.erase(it);
    c.newest_start = ring_clock_ns();
}

void RingHub::retire_locked(RingLane& lane)
{
    auto& starting = cpu_[lane.cpu()].starting;
    starting.erase(std::remove(starting.begin(), starting.end(), &lane), starting.end());
    auto& lanes = cpu_[lane.cpu()].lanes;
    const auto it = std::find_if(lanes.begin(), lanes.end(), [&](const auto& l) { return l.get() == &lane; });
    if (it == lanes.end())
        return;
    ended_.push_back(std::move(*it)); // its id is free once its thread is joined
    lanes.erase(it);
    if (priority_ != nullptr)
        priority_->wake(); // it joins the lane's thread
}

bool RingHub::end_lane(RingLane& lane)
{
    std::lock_guard guard(lock_);
    if (!ports_.empty() || !lane.inbox_empty())
        return false;
    retire_locked(lane);
    return true;
}

void RingHub::lane_failed(RingLane& lane, std::vector<RingPort*> ending)
{
    // What comes for it until it is off the lists goes on; it leaves them
    // once nothing is left to end, so no work reaches it unseen.
    while (true) {
        std::vector<RingWork> left;
        bool retired = false;
        {
            std::lock_guard guard(lock_);
            left = lane.take_inbox();
            if (!left.empty())
                if (RingLane* to = other_lane_locked(&lane, lane.cpu(), false)) {
                    to->give(std::move(left));
                    left.clear();
                }
            if (left.empty() && ending.empty()) {
                retire_locked(lane);
                retired = true;
            }
        }
        end_sessions(left, std::move(ending));
        ending.clear();
        if (retired)
            return;
    }
}

void RingHub::end_sessions(std::vector<RingWork>& work, std::vector<RingPort*> also)
{
    for (const RingWork& w : work) {
        RingPort* port = w.port != nullptr ? w.port.get() : (w.entry != nullptr ? &w.entry->port() : nullptr);
        if (port != nullptr && std::find(also.begin(), also.end(), port) == also.end())
            also.push_back(port);
    }
    for (RingPort* port : also)
        port->end_session();
    work.clear(); // their entries go once their sessions have ended
}

bool RingHub::stuck_locked(unsigned cpu, const RingLane& lane)
{
    const Cpu& c = cpu_[cpu];
    const std::int64_t since = lane.serving_since();
    // Only one blocked (in a member call, on a lock) is stuck: one that runs
    // holds its CPU whichever lane serves. A lane started after it came
    // registers fresh entries, which the kernel takes first.
    if (since == 0 || c.newest_start > since || thread_runnable(lane.tid()))
        return false;
    // The next request would wait behind it: a lane started later does not
    // take a request that waits already.
    if (c.waiting.load(std::memory_order_relaxed) == 0)
        return true;
    // The next request of another session may go to its entry, which the
    // kernel fills only when the lane waits again.
    const unsigned me = lane.id() + 1;
    for (const auto& port : ports_)
        if (port.get() != lane.serving_port() &&
            port->head_lane[cpu].lane.load(std::memory_order_relaxed) == me)
            return true;
    return false;
}

bool RingHub::tick(std::int64_t now)
{
    // Memory short: the next tick tries again.
    return qx_guard_allocation_as([&] { return tick_lanes(now); }, [] { return true; });
}

bool RingHub::tick_lanes(std::int64_t now)
{
    std::vector<std::unique_ptr<RingLane>> ended;
    bool busy = false;
    {
        std::lock_guard guard(lock_);
        ended.swap(ended_);
        busy = !ended.empty();
        const std::int64_t stuck_after = std::chrono::nanoseconds(kStuckAfter).count();
        for (unsigned cpu = 0; cpu < cpus_; ++cpu) {
            Cpu& c = cpu_[cpu];
            // A CPU left without a lane while sessions go on (its lane failed).
            bool want = c.lanes.empty() && !ports_.empty();
            for (auto& lane : c.lanes) {
                // Lanes at work keep the watchdog looking: one stuck in a
                // request would not wake it.
                if (const std::uint64_t served = lane->served(); served != lane->served_seen) {
                    lane->served_seen = served;
                    busy = true;
                }
                const std::int64_t since = lane->serving_since();
                if (since == 0)
                    continue;
                busy = true;
                if (now - since >= stuck_after && stuck_locked(cpu, *lane))
                    want = true;
            }
            if (!want || c.lanes.size() >= kLanesPerCpu || !c.starting.empty())
                continue;
            std::vector<RingWork> work;
            for (const auto& port : ports_)
                work.emplace_back(RingWork::Kind::add, port, cpu);
            start_lane_locked(cpu, work, now);
        }
    }
    if (ended.empty())
        return busy;
    std::vector<unsigned> ids;
    for (const auto& lane : ended)
        ids.push_back(lane->id());
    ended.clear(); // joins their threads, outside the lock they may wait on
    bool none_left = true;
    {
        std::lock_guard guard(lock_);
        for (unsigned id : ids)
            slot_used_[id] = false;
        for (unsigned cpu = 0; cpu < cpus_; ++cpu)
            none_left = none_left && cpu_[cpu].lanes.empty();
    }
    // The lanes end after their last session's unmount has given the free
    // pages back, and what they freed since (their requests' memory, their
    // heaps' caches) would stay resident until a pool came again.
    if (none_left)
        give_memory_back();
    return true;
}

} // namespace talvek::vfs2cp
