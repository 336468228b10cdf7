// One-shot timers: one timer thread sleeps until the earliest pending timer
// is due. Pending timers are ordered by due time; of equal due times the one
// created later fires first. The list lock is never held while a call-back
// runs; executing timers are tracked so that a canceller can wait for them.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"
#include "qx/qx_timer.h"
#include "timer_internal.h"

namespace talvek::qx::timers {
namespace {

enum class Execution { Pending, Executing, CancellerWaits, FinishedWhileWaited };
enum class ThreadState { Stopped, Running, StopRequested };

struct Entry {
    Clock::time_point due;
    bool run_on_timer_thread = false;
    qx_one_shot_callback callback = nullptr;
    void* context = nullptr;
    std::uint32_t id = 0;
    Execution execution = Execution::Pending;
    std::uint32_t waiting_cancellers = 0;
    std::thread::id firing_thread;
};

// Order key: due time, then newest first (a 64-bit creation count, which
// never wraps, counted downwards).
using Key = std::pair<Clock::time_point, std::uint64_t>;

struct OneShot {
    // List lock: the pending list, the id counter, the thread state.
    std::mutex list_lock;
    std::condition_variable list_wake;
    std::map<Key, std::unique_ptr<Entry>> pending;
    std::unordered_map<std::uint32_t, Key> pending_ids;
    std::uint32_t next_id = 0;
    std::uint64_t creation_count = 0;
    ThreadState thread_state = ThreadState::Stopped;
    bool started = false;

    // Waiters lock: the executing list and execution states.
    std::mutex waiters_lock;
    std::condition_variable waiters_wake;
    std::unordered_map<std::uint32_t, std::unique_ptr<Entry>> executing;
};

OneShot& state()
{
    static OneShot s;
    return s;
}

// Runs the call-back and retires the entry (the entry is on the executing list).
void fire_here(Entry* entry)
{
    OneShot& s = state();
    {
        std::lock_guard guard(s.waiters_lock);
        entry->firing_thread = std::this_thread::get_id();
    }
    entry->callback(entry->id, entry->context);
    std::lock_guard guard(s.waiters_lock);
    if (entry->waiting_cancellers > 0) {
        entry->execution = Execution::FinishedWhileWaited;
        s.waiters_wake.notify_all(); // the last canceller frees it
    } else {
        s.executing.erase(entry->id);
    }
}

void fire_thread(void* argument)
{
    fire_here(static_cast<Entry*>(argument));
}

void fire(Entry* entry)
{
    if (!entry->run_on_timer_thread) {
        entry->run_on_timer_thread = true;
        qx_result result = qx_thread_start_ex(fire_thread, QX_THREAD_CLASS_NORMAL, entry);
        if (qx_succeeded(result))
            return;
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot start one shot timer thread. Result is %_r (%_z)",
               &result, &result);
    }
    fire_here(entry);
}

// Moves a pending entry to the executing list; the caller holds the list lock.
Entry* take_for_execution(OneShot& s, std::map<Key, std::unique_ptr<Entry>>::iterator it)
{
    std::unique_ptr<Entry> entry = std::move(it->second);
    s.pending_ids.erase(entry->id);
    s.pending.erase(it);
    entry->execution = Execution::Executing;
    Entry* raw = entry.get();
    std::lock_guard guard(s.waiters_lock);
    s.executing[raw->id] = std::move(entry);
    return raw;
}

void timer_thread(void*)
{
    OneShot& s = state();
    std::unique_lock guard(s.list_lock);
    s.thread_state = ThreadState::Running;
    s.list_wake.notify_all();
    while (s.thread_state != ThreadState::StopRequested) {
        if (s.pending.empty()) {
            s.list_wake.wait(guard);
            continue;
        }
        auto first = s.pending.begin();
        // A copy: the entry may be cancelled (and freed) while we wait.
        Clock::time_point due = first->first.first;
        if (due > Clock::now()) {
            s.list_wake.wait_until(guard, due);
            continue;
        }
        Entry* entry = take_for_execution(s, first);
        guard.unlock();
        fire(entry);
        guard.lock();
    }
    s.thread_state = ThreadState::Stopped;
    s.list_wake.notify_all();
}

} // namespace

qx_result one_shot_start()
{
    OneShot& s = state();
    std::unique_lock guard(s.list_lock);
    s.thread_state = ThreadState::Stopped;
    qx_result result = qx_thread_start_ex(timer_thread, QX_THREAD_CLASS_LOW, nullptr);
    if (qx_failed(result))
        return result;
    s.list_wake.wait(guard, [&] { return s.thread_state == ThreadState::Running; });
    s.started = true;
    return result;
}

void one_shot_stop()
{
    OneShot& s = state();
    std::unique_lock guard(s.list_lock);
    if (!s.started)
        return;
    s.thread_state = ThreadState::StopRequested;
    s.list_wake.notify_all();
    s.list_wake.wait(guard, [&] { return s.thread_state == ThreadState::Stopped; });
    s.started = false;
    // Whatever is still pending fires now, in due order, on this thread.
    while (!s.pending.empty()) {
        Entry* entry = take_for_execution(s, s.pending.begin());
        guard.unlock();
        fire_here(entry);
        guard.lock();
    }
}

} // namespace talvek::qx::timers

using namespace talvek::qx::timers;

qx_result qx_timer_create_one_shot(const qx_time* delay, int run_on_timer_thread,
                                   qx_one_shot_callback callback, void* context, std::uint32_t* out_id)
{
    if (delay == nullptr || callback == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Clock::time_point now = Clock::now();
    std::chrono::nanoseconds delay_ns{};
    qx_result result = to_nanoseconds(delay, &delay_ns);
    if (qx_failed(result))
        return result;
    return create_one_shot_at(now + delay_ns, run_on_timer_thread != 0, callback, context, out_id);
}

qx_result talvek::qx::timers::create_one_shot_at(Clock::time_point due, bool run_on_timer_thread,
                                                 qx_one_shot_callback callback, void* context,
                                                 std::uint32_t* out_id)
{
    if (callback == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::unique_ptr<Entry> entry;
    if (qx_result r = qx_guard_allocation([&] { entry = std::make_unique<Entry>(); }); qx_failed(r))
        return r;
    entry->due = due;
    entry->run_on_timer_thread = run_on_timer_thread;
    entry->callback = callback;
    entry->context = context;

    OneShot& s = state();
    std::lock_guard guard(s.list_lock);
    if (!s.started)
        return qx_error(QX_CODE_UNEXPECTED); // the module is not running
    // Ids wrap at 2^32; skip one that a live timer still holds.
    for (;;) {
        std::uint32_t id = s.next_id++;
        if (s.pending_ids.count(id) != 0)
            continue;
        std::lock_guard waiters(s.waiters_lock);
        if (s.executing.count(id) != 0)
            continue;
        entry->id = id;
        break;
    }
    Key key{entry->due, ~s.creation_count++};
    std::uint32_t id = entry->id;
    if (qx_result r = qx_guard_allocation([&] {
            s.pending_ids.emplace(id, key);
            s.pending.emplace(key, std::move(entry));
        });
        qx_failed(r)) {
        s.pending_ids.erase(id);
        return r;
    }
    if (out_id != nullptr)
        *out_id = id;
    s.list_wake.notify_all();
    return qx_success();
}

int qx_timer_cancel_one_shot(std::uint32_t timer_id, std::uint32_t flags)
{
    OneShot& s = state();
    {
        std::lock_guard guard(s.list_lock);
        auto it = s.pending_ids.find(timer_id);
        if (it != s.pending_ids.end()) {
            s.pending.erase(it->second);
            s.pending_ids.erase(it);
            s.list_wake.notify_all();
            return 1;
        }
    }
    if ((flags & QX_TIMER_CANCEL_WAIT) == 0)
        return 0;
    std::unique_lock guard(s.waiters_lock);
    auto it = s.executing.find(timer_id);
    if (it == s.executing.end())
        return 0;
    Entry* entry = it->second.get();
    // A call-back that cancels its own timer must not wait for itself.
    if (entry->firing_thread == std::this_thread::get_id())
        return 0;
    entry->execution = Execution::CancellerWaits;
    ++entry->waiting_cancellers;
    s.waiters_wake.wait(guard, [&] { return entry->execution == Execution::FinishedWhileWaited; });
    if (--entry->waiting_cancellers == 0)
        s.executing.erase(timer_id);
    return 0;
}
