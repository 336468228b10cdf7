// A ring thread (see vfs2cp_ring_lane.h).
#include "vfs2cp_ring_lane.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "qx/qx_log.h"
#include "vfs2cp_ring_entry.h"

namespace talvek::vfs2cp {

std::atomic<RingEnterHook> g_ring_enter_hook{nullptr};

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// Room for the commands of one wait: a commit or two, the wake-up poll,
// the trim timer and the registrations of a new lane (one a session); more
// go in several enters (submission()). 64 slots of 128 bytes: 8 KiB.
constexpr unsigned kSubmissions = 64;
// Room for a completion of every entry at once (one a session and queue the
// lane serves), so the kernel never keeps completions aside: 4,096 sessions
// a lane, in 64 KiB.
constexpr unsigned kCompletions = 4096;
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kTrimTag = 1; // entries are aligned: no address is 1

// A lane idle this long gives back its entries' pages (in seconds): longer
// than the pauses of a caller at work, whose requests would otherwise fault
// 1 MiB in again each, short enough that an idle pool's memory goes soon.
constexpr long kTrimAfter = 2;
// A failing io_uring_enter is tried again for this long (memory short, the
// completion queue full), then the lane's sessions end: a shortage that
// passes does so within milliseconds, and a caller of a lasting one gets
// its error well within the second the stress run allows a request.
constexpr std::int64_t kRetryFor = 500'000'000;
constexpr std::int64_t kRetryPause = 1'000'000;

void pin_to(unsigned cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    char name[16];
    std::snprintf(name, sizeof(name), "kova-ring-%u", cpu);
    pthread_setname_np(pthread_self(), name);
}

bool passing(int error)
{
    return error == EAGAIN || error == ENOMEM || error == EBUSY || error == EINTR;
}

} // namespace

RingLane::RingLane(RingHub& hub, unsigned cpu, unsigned id, std::vector<RingWork> first)
    : hub_(hub), cpu_(cpu), id_(id), inbox_(std::move(first))
{
}

RingLane::~RingLane()
{
    if (thread_.joinable())
        thread_.join();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

bool RingLane::start()
{
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u could not be served. Result is %d", cpu_, errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring threads could not start: %s", e.what());
        return false;
    }
    return true;
}

void RingLane::give(std::vector<RingWork> work)
{
    {
        std::lock_guard guard(inbox_lock_);
        for (RingWork& w : work)
            inbox_.push_back(std::move(w));
    }
    wake();
}

void RingLane::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

std::vector<RingWork> RingLane::take_inbox()
{
    std::lock_guard guard(inbox_lock_);
    return std::move(inbox_);
}

bool RingLane::inbox_empty()
{
    std::lock_guard guard(inbox_lock_);
    return inbox_.empty();
}

void RingLane::run()
{
    tid_.store(::gettid(), std::memory_order_release);
    pin_to(cpu_);
    // A lane started by a lane at idle priority starts at normal priority.
    const sched_param none{};
    ::sched_setscheduler(0, SCHED_OTHER, &none);
    RingPriority* priority = hub_.priority();
    slot_ = priority != nullptr ? &priority->enroll(id_, cpu_) : nullptr;
    const int error = ring_.open(kSubmissions, kCompletions);
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u could not be served. Result is %d", cpu_, error);
        if (slot_ != nullptr)
            priority->leave(*slot_);
        failing_.store(true, std::memory_order_relaxed); // no lane hands it work
        hub_.lane_failed(*this);
        return;
    }
    arm_wake();
    // The first entries go into the kernel now, not once the lane waits:
    // until then the kernel still gives the next request to a stuck lane.
    take(take_inbox());
    const bool registered = ring_.queued() == 0 || enter(false);
    hub_.lane_registered(*this);
    while (registered && !ended_) {
        take(take_inbox());
        serve_held();
        if (ended_ || (entries_.empty() && held_.empty() && hub_.end_lane(*this)))
            break;
        if (!enter(true))
            break;
        reap();
        hand_extra_requests();
    }
    if (slot_ != nullptr)
        priority->leave(*slot_);
}

void RingLane::take(std::vector<RingWork> work)
{
    for (RingWork& w : work) {
        switch (w.kind) {
        case RingWork::Kind::add: {
            if (w.port->closing())
                break;
            auto entry = std::make_unique<RingEntry>(w.port, w.queue);
            if (!entry->allocate()) {
                QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u could not be served. Result is %d", w.queue,
                       ENOMEM);
                break;
            }
            entries_.push_back(std::move(entry));
            queue_register(entries_.back().get());
            break;
        }
        case RingWork::Kind::enlist:
            entries_.push_back(std::move(w.entry));
            queue_register(entries_.back().get());
            break;
        case RingWork::Kind::serve:
            entries_.push_back(std::move(w.entry));
            held_.push_back(entries_.back().get());
            break;
        case RingWork::Kind::commit:
            entries_.push_back(std::move(w.entry));
            queue_commit(entries_.back().get());
            answering_ = true;
            break;
        }
    }
}

io_uring_sqe* RingLane::submission()
{
    io_uring_sqe* sqe = ring_.next_submission();
    if (sqe == nullptr && enter(false))
        sqe = ring_.next_submission();
    return sqe;
}

void RingLane::queue_register(RingEntry* entry)
{
    queue(entry, RingWork::Kind::enlist);
}

void RingLane::queue_commit(RingEntry* entry)
{
    queue(entry, RingWork::Kind::commit);
}

void RingLane::queue(RingEntry* entry, RingWork::Kind kind)
{
    io_uring_sqe* sqe = submission();
    if (sqe == nullptr) {
        std::vector<RingWork> work;
        work.emplace_back(kind, release(entry));
        hand_on_or_end(work);
        return;
    }
    entry->committing = kind == RingWork::Kind::commit;
    if (entry->committing)
        entry->put_commit(sqe);
    else
        entry->put_register(sqe);
    pending_.push_back({kind, entry});
    // The kernel gives its queue's next request to the entry made available last.
    entry->port().head_lane[entry->queue()].lane.store(id_ + 1, std::memory_order_relaxed);
}

void RingLane::arm_wake()
{
    io_uring_sqe* sqe = ring_.next_submission();
    if (sqe == nullptr)
        return; // armed again at the next wait
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = wake_fd_;
    sqe->poll32_events = POLLIN;
    sqe->len = IORING_POLL_ADD_MULTI;
    sqe->user_data = kWakeTag;
    pending_.push_back({RingWork::Kind::add, nullptr, kWakeTag});
    wake_armed_ = true;
}

void RingLane::arm_trim()
{
    io_uring_sqe* sqe = ring_.next_submission();
    if (sqe == nullptr)
        return; // armed after the next request
    trim_after_.tv_sec = kTrimAfter;
    sqe->opcode = IORING_OP_TIMEOUT;
    sqe->addr = reinterpret_cast<std::uint64_t>(&trim_after_);
    sqe->len = 1;
    sqe->user_data = kTrimTag;
    pending_.push_back({RingWork::Kind::add, nullptr, kTrimTag});
    trim_armed_ = true;
    served_since_trim_armed_ = false;
}

void RingLane::on_trim_timer()
{
    trim_armed_ = false;
    // A request came meanwhile, or waits to be served or answered: not
    // idle yet, look again later. Pages given back read as zeros, so an
    // entry holding a request or an answer keeps them.
    if (served_since_trim_armed_ || !held_.empty() || ring_.queued() != 0) {
        arm_trim();
        return;
    }
    for (auto& entry : entries_)
        entry->trim();
}

bool RingLane::enter(bool wait)
{
    if (!wake_armed_)
        arm_wake();
    const unsigned before = ring_.queued();
    RingPriority* priority = hub_.priority();
    if (wait) {
        if (slot_ != nullptr && answering_)
            priority->before_wait(*slot_);
        waiting_now_.store(true, std::memory_order_relaxed);
        hub_.waiting(cpu_).fetch_add(1, std::memory_order_relaxed);
    }
    int error = 0;
    if (RingEnterHook hook = g_ring_enter_hook.load(std::memory_order_relaxed))
        error = hook(cpu_, ring_.queued());
    if (error == 0)
        error = wait ? ring_.submit_and_wait() : ring_.submit();
    if (wait) {
        hub_.waiting(cpu_).fetch_sub(1, std::memory_order_relaxed);
        waiting_now_.store(false, std::memory_order_relaxed);
        if (slot_ != nullptr)
            priority->after_wait(*slot_);
    }
    for (unsigned taken = before - ring_.queued(); taken > 0 && !pending_.empty(); --taken)
        pending_.pop_front();
    if (error == 0 || error == EINTR) {
        if (ring_.queued() == 0)
            answering_ = false;
        failing_since_ = 0;
        failing_.store(false, std::memory_order_relaxed);
        return true;
    }
    return on_enter_failure(error);
}

bool RingLane::on_enter_failure(int error)
{
    const std::int64_t now = ring_clock_ns();
    failing_.store(true, std::memory_order_relaxed);
    if (failing_since_ == 0) {
        failing_since_ = now;
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u: io_uring_enter failed. Result is %d", cpu_, error);
    }
    // What its queued submissions carried: answers and registrations.
    ring_.discard_queued();
    std::vector<RingWork> work;
    for (const Pending& p : pending_) {
        if (p.entry != nullptr)
            work.emplace_back(p.kind, release(p.entry));
        else if (p.tag == kWakeTag)
            wake_armed_ = false;
        else
            trim_armed_ = false;
    }
    pending_.clear();
    answering_ = false;
    if (passing(error) && now - failing_since_ < kRetryFor) {
        // Another lane sends them and serves the requests it holds; this
        // one tries again in a moment.
        for (RingEntry* entry : held_)
            work.emplace_back(RingWork::Kind::serve, release(entry));
        held_.clear();
        hand_on_or_end(work);
        const timespec pause{0, kRetryPause};
        ::nanosleep(&pause, nullptr);
        return true;
    }
    // Its ring is of no use, and so are its waiting entries: the kernel
    // fills an entry only on the lane that submitted its command. The
    // requests it holds are served here and every answer goes through a
    // ring of the moment (a commit may come from any ring); then their
    // sessions end, so the service mounts their pools again.
    for (RingEntry* entry : held_) {
        entry->serve();
        work.emplace_back(RingWork::Kind::commit, release(entry));
    }
    held_.clear();
    std::erase_if(work, [](const RingWork& w) { return w.kind != RingWork::Kind::commit; });
    QX_LOG(kLog, QX_LOG_ALWAYS,
           "FUSE ring queue %u cannot go on: the pools it serves are unmounted to be mounted again. "
           "Result is %d",
           cpu_, error);
    std::vector<RingPort*> ending;
    for (const auto& entry : entries_)
        if (std::find(ending.begin(), ending.end(), &entry->port()) == ending.end())
            ending.push_back(&entry->port());
    for (RingWork& w : work)
        if (std::find(ending.begin(), ending.end(), &w.entry->port()) == ending.end())
            ending.push_back(&w.entry->port());
    // The ring of the moment lives until the sessions have ended: each
    // commit also fetches the next request into its entry there.
    IoRing spare;
    const std::size_t sent = work.empty() ? 0 : send_answers(spare, work);
    for (std::size_t i = 0; i < sent; ++i) // the entries end with their sessions
        entries_.push_back(std::move(work[i].entry));
    work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(sent));
    hand_on_or_end(work);
    hub_.lane_failed(*this, std::move(ending));
    // Their sessions have ended: no request reaches an entry any more. One
    // the kernel gave an entry before (the next request of a caller just
    // answered, on the ring of the moment) is copied in as the ring runs
    // its work, and its caller gets ECONNABORTED with the session's end;
    // left pending as the ring closes, it would end with ECANCELED.
    ring_.submit_and_collect();
    spare.submit_and_collect();
    ended_ = true;
    return false;
}

void RingLane::hand_on_or_end(std::vector<RingWork>& work)
{
    if (work.empty() || hub_.hand_on(*this, work, false))
        return;
    QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u: no ring thread takes what it holds", cpu_);
    RingHub::end_sessions(work);
}

std::size_t RingLane::send_answers(IoRing& spare, std::vector<RingWork>& answers)
{
    if (spare.open(kSubmissions, kCompletions) != 0)
        return 0;
    // Submitted in order: those before the first one not taken are sent.
    std::size_t sent = 0;
    const auto submit = [&] {
        const unsigned before = spare.queued();
        const int error = spare.submit();
        sent += before - spare.queued();
        return error == 0 && spare.queued() == 0;
    };
    for (RingWork& w : answers) {
        io_uring_sqe* sqe = spare.next_submission();
        if (sqe == nullptr && (!submit() || (sqe = spare.next_submission()) == nullptr))
            return sent;
        w.entry->put_commit(sqe);
    }
    submit();
    // The kernel takes a commit as it is submitted: one it refuses has
    // completed by now, its request kept until the session ends.
    spare.for_each_completion([&](const io_uring_cqe& done) {
        if (done.res < 0)
            QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u ended. Result is %d", cpu_, -done.res);
    });
    return sent;
}

void RingLane::reap()
{
    // The kernel copies a request into its entry inside io_uring_enter, so
    // a batch may bring requests beside the trim timer, in either order:
    // the timer is judged once the whole batch is in.
    bool trim_due = false;
    ring_.for_each_completion([&](const io_uring_cqe& done) {
        if (done.user_data == kWakeTag) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof(count));
            if ((done.flags & IORING_CQE_F_MORE) == 0)
                wake_armed_ = false;
            return;
        }
        if (done.user_data == kTrimTag) {
            trim_due = true;
            return;
        }
        auto* entry = reinterpret_cast<RingEntry*>(done.user_data);
        if (done.res >= 0) {
            entry->refusals = 0;
            held_.push_back(entry);
        } else {
            on_entry_failure(entry, -done.res);
        }
    });
    if (trim_due)
        on_trim_timer();
}

void RingLane::on_entry_failure(RingEntry* entry, int error)
{
    // The connection ended (unmounted, aborted) or never took rings.
    if (error == ENOTCONN || error == ECONNABORTED || entry->port().closing()) {
        drop(entry);
        return;
    }
    QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u ended. Result is %d", entry->queue(), error);
    if (!entry->committing) {
        drop(entry); // a registration refused: the kernel keeps the session on /dev/fuse
        return;
    }
    // A refused commit leaves the request and its entry as they were: the
    // answer, still in the entry, goes once more.
    if (entry->refusals++ == 0) {
        queue_commit(entry);
        answering_ = true;
        return;
    }
    // Refused again: the kernel keeps the request in the entry until its
    // connection ends, and no commit of ours answers it. The session ends
    // loudly (its caller gets an error) and the service mounts the pool
    // again. The kernel fills an entry only at a fetch, which this one
    // never makes again: it goes.
    QX_LOG(kLog, QX_LOG_ALWAYS,
           "FUSE ring queue %u cannot answer a request: its pool is unmounted to be mounted again. "
           "Result is %d",
           entry->queue(), error);
    entry->port().end_session();
    drop(entry);
}

void RingLane::serve_held()
{
    while (!held_.empty() && !ended_) {
        RingEntry* entry = held_.front();
        held_.pop_front();
        serving_port_.store(&entry->port(), std::memory_order_release);
        // Paired with the watchdog's park (note_serving loads it): either it
        // sees this, or note_serving sees it parked and wakes it.
        serving_since_.store(ring_clock_ns(), std::memory_order_seq_cst);
        served_.fetch_add(1, std::memory_order_relaxed);
        hub_.note_serving();
        entry->serve();
        serving_since_.store(0, std::memory_order_release);
        served_since_trim_armed_ = true;
        if (!trim_armed_)
            arm_trim();
        queue_commit(entry);
        answering_ = true;
        // The answer goes now, not after the next request.
        if (!held_.empty() && !enter(false))
            return;
    }
}

void RingLane::hand_extra_requests()
{
    if (held_.size() < 2)
        return;
    // One request is this lane's; the others go to a lane of its CPU that
    // waits, so none waits behind a slow one.
    std::vector<RingWork> work;
    while (held_.size() > 1) {
        work.emplace_back(RingWork::Kind::serve, release(held_.back()));
        held_.pop_back();
    }
    if (hub_.hand_on(*this, work, true))
        return;
    for (RingWork& w : work) { // none waits: this lane serves them
        entries_.push_back(std::move(w.entry));
        held_.push_back(entries_.back().get());
    }
}

std::unique_ptr<RingEntry> RingLane::release(RingEntry* entry)
{
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.get() == entry; });
    std::unique_ptr<RingEntry> owned = std::move(*it);
    entries_.erase(it);
    return owned;
}

void RingLane::drop(RingEntry* entry)
{
    release(entry).reset();
}

} // namespace talvek::vfs2cp
