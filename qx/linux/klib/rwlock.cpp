// Read-write locks with writer preference or shared priority, and an
// upgrade that one reader at a time may win.
//
// The whole lock state is one atomic word, so an uncontended lock or unlock
// is a single compare-and-swap. A thread that finds the lock taken retries
// for a while before it sleeps: the sections these locks guard are short,
// and a sleep with its wake-up costs far more than they do (on a virtual
// machine a futex wait and wake cost tens of microseconds; 32 processes
// creating files in parallel through a pool had the file system spend two
// thirds of its CPU in them). Threads that must wait sleep on a condition
// variable; they announce themselves in `sleepers` before their last look at
// the state, and every change that may let a sleeper in wakes them when any
// are announced (both sides use sequentially consistent operations, so a
// change is either seen by the sleeper's last look or sees the sleeper).
#include "qx/qx_rwlock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "klib_alloc.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"

namespace {

// State word: readers in bits 0-31 (the upgrading reader included), the
// writer bit, the upgrade bit, and the count of waiting writers above.
constexpr std::uint64_t kReaderMask = 0xFFFFFFFFull;
constexpr std::uint64_t kWriter = 1ull << 32;
constexpr std::uint64_t kUpgrading = 1ull << 33;
constexpr std::uint64_t kWaitingWriter = 1ull << 40;
constexpr std::uint64_t kWaitingMask = ~((1ull << 40) - 1);

std::uint64_t readers(std::uint64_t s)
{
    return s & kReaderMask;
}

// Retries before sleeping: about 10 to 50 us, a few times a short section.
constexpr int kSpins = 1000;

// With one CPU the holder cannot run while a waiter spins.
bool spinning_helps()
{
    static const bool helps = std::thread::hardware_concurrency() > 1;
    return helps;
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

struct qx_rwlock {
    explicit qx_rwlock(bool shared) : shared_priority(shared) {}

    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint32_t> sleepers{0};
    // Unlocks still inside the lock after giving it up (they look for
    // sleepers to wake). A thread may take the lock the moment it is given
    // up and destroy it; destroy waits for these first.
    std::atomic<std::uint32_t> releasing{0};
    std::mutex m;
    std::condition_variable changed;
    const bool shared_priority;

    // A reader may enter past a waiting writer or a pending upgrade only with
    // shared priority; that is what lets one thread read-lock twice while a
    // writer queues without deadlocking itself.
    bool reader_may_enter(std::uint64_t s) const
    {
        if (s & kWriter)
            return false;
        return shared_priority || ((s & (kWaitingMask | kUpgrading)) == 0);
    }

    // Tries once to move the state from what `next` computes; `next`
    // answers false when the transition is not possible now.
    template <class Next> bool transition(Next next)
    {
        std::uint64_t s = state.load();
        for (;;) {
            std::uint64_t desired = 0;
            if (!next(s, desired))
                return false;
            if (state.compare_exchange_weak(s, desired))
                return true;
        }
    }

    // Waits until `next` succeeds.
    template <class Next> void wait_for(Next next)
    {
        if (transition(next))
            return;
        if (spinning_helps()) {
            for (int i = 0; i < kSpins; ++i) {
                cpu_relax();
                if (transition(next))
                    return;
            }
        }
        std::unique_lock<std::mutex> guard(m);
        sleepers.fetch_add(1);
        while (!transition(next))
            changed.wait(guard);
        sleepers.fetch_sub(1);
    }

    void wake()
    {
        if (sleepers.load() == 0)
            return;
        std::lock_guard<std::mutex> guard(m);
        changed.notify_all();
    }

    // Gives the lock up with `give_up` and wakes sleepers; the announcement
    // comes while the caller still holds the lock, so a destroy that follows
    // the next acquisition sees it.
    template <class GiveUp> void release(GiveUp give_up)
    {
        releasing.fetch_add(1);
        give_up();
        wake();
        releasing.fetch_sub(1, std::memory_order_release);
    }

    bool enter_read(std::uint64_t s, std::uint64_t& d) const
    {
        if (!reader_may_enter(s))
            return false;
        d = s + 1;
        return true;
    }

    static bool enter_write(std::uint64_t s, std::uint64_t& d)
    {
        if ((s & (kWriter | kUpgrading)) != 0 || readers(s) != 0)
            return false;
        d = s | kWriter;
        return true;
    }
};

qx_result qx_rwlock_create_ex(qx_rwlock** lock, std::uint32_t shared_priority)
{
    if (lock == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto* l = talvek::klib::make_handle<qx_rwlock>(shared_priority != 0);
    if (l == nullptr) {
        QX_LOG(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "Cannot allocate read/write lock.");
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    *lock = l;
    return qx_success();
}

qx_result qx_rwlock_create(qx_rwlock** lock)
{
    return qx_rwlock_create_ex(lock, 0);
}

void qx_rwlock_destroy(qx_rwlock* lock)
{
    if (lock == nullptr)
        return;
    while (lock->releasing.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    talvek::klib::free_handle(lock);
}

void qx_rwlock_lock_read(qx_rwlock* lock)
{
    lock->wait_for([lock](std::uint64_t s, std::uint64_t& d) { return lock->enter_read(s, d); });
}

int qx_rwlock_try_lock_read(qx_rwlock* lock)
{
    return lock->transition([lock](std::uint64_t s, std::uint64_t& d) { return lock->enter_read(s, d); }) ? 1
                                                                                                          : 0;
}

void qx_rwlock_unlock_read(qx_rwlock* lock)
{
    lock->release([lock] { lock->state.fetch_sub(1); });
}

void qx_rwlock_lock_write(qx_rwlock* lock)
{
    if (lock->transition(qx_rwlock::enter_write))
        return;
    // Announce the waiting writer so that plain locks hold new readers back.
    lock->state.fetch_add(kWaitingWriter);
    lock->wait_for([](std::uint64_t s, std::uint64_t& d) {
        if (!qx_rwlock::enter_write(s, d))
            return false;
        d -= kWaitingWriter;
        return true;
    });
}

int qx_rwlock_try_lock_write(qx_rwlock* lock)
{
    return lock->transition(qx_rwlock::enter_write) ? 1 : 0;
}

void qx_rwlock_unlock_write(qx_rwlock* lock)
{
    lock->release([lock] { lock->state.fetch_and(~kWriter); });
}

void qx_rwlock_write_to_read(qx_rwlock* lock)
{
    // The writer holds the lock alone: no reader counts, so one takes its place.
    lock->state.fetch_add(1 - kWriter);
    lock->wake();
}

int qx_rwlock_try_read_to_write(qx_rwlock* lock)
{
    bool first = false;
    lock->release([lock, &first] {
        lock->transition([&first](std::uint64_t s, std::uint64_t& d) {
            first = (s & kUpgrading) == 0;
            // Another reader is first in line: waiting for it would deadlock
            // (it waits for our read lock to go), so ours is given up.
            d = first ? (s | kUpgrading) : s - 1;
            return true;
        });
    });
    if (!first)
        return 0;
    lock->wait_for([](std::uint64_t s, std::uint64_t& d) {
        if (readers(s) != 1)
            return false;
        d = (s - 1 - kUpgrading) | kWriter;
        return true;
    });
    return 1;
}

void qx_rwlock_read_to_write(qx_rwlock* lock)
{
    if (!qx_rwlock_try_read_to_write(lock))
        qx_rwlock_lock_write(lock);
}

namespace {

qx_init_descriptor g_rwlock_descriptor;

} // namespace

qx_init_descriptor* qx_rwlock_get_init_descriptor()
{
    g_rwlock_descriptor = {"rwlock", nullptr, nullptr, nullptr};
    return &g_rwlock_descriptor;
}

qx_result qx_rwlock_use()
{
    return qx_init_schedule_module_initialization(qx_rwlock_get_init_descriptor());
}
