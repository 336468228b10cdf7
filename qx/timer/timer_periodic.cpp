// Periodic timers. Timers of equal period share a server with one ticking
// (sleep-loop) thread; every timer has a client thread of its own that runs
// its call-back, so a slow call-back delays nobody else and reports the
// ticks it missed. Timers destroyed without waiting go to the dead list,
// whose thread stops and frees them (so a call-back may destroy its timer).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"
#include "qx/qx_timer.h"
#include "timer_internal.h"

namespace talvek::qx::timers {
namespace {

enum class ThreadState { Stopped, Running, StopRequested };

struct Server;

// The ticking thread of a server. Shared between the server and the thread:
// a stopped loop may outlive its server by one wake-up.
struct SleepLoop {
    std::mutex lock;
    std::condition_variable wake;
    ThreadState state = ThreadState::Stopped;
    std::chrono::nanoseconds period{};
    Server* server = nullptr; // guarded by `lock`; cleared when stopped
};

struct Server {
    qx_time period{};
    std::mutex lock; // the client list
    std::vector<qx_timer*> clients;
    std::shared_ptr<SleepLoop> loop;
};

} // namespace
} // namespace talvek::qx::timers

struct qx_timer {
    talvek::qx::timers::Server* server = nullptr;
    qx_timer_callback callback = nullptr;
    void* user_value = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    talvek::qx::timers::ThreadState state = talvek::qx::timers::ThreadState::Stopped;
    std::uint32_t ticks_not_handled = 0;
    std::thread::id thread;
};

namespace talvek::qx::timers {
namespace {

struct Periodic {
    std::mutex servers_lock; // serialises create and destroy
    std::list<std::unique_ptr<Server>> servers;
    std::uint32_t active_timers = 0;

    std::mutex dead_lock;
    std::condition_variable dead_wake;
    std::deque<qx_timer*> dead;
    ThreadState dead_thread_state = ThreadState::Stopped;
};

Periodic& state()
{
    static Periodic s;
    return s;
}

void client_thread(void* argument)
{
    auto* timer = static_cast<qx_timer*>(argument);
    std::unique_lock guard(timer->lock);
    timer->state = ThreadState::Running;
    timer->thread = std::this_thread::get_id();
    timer->wake.notify_all();
    for (;;) {
        timer->wake.wait(guard, [&] {
            return timer->state == ThreadState::StopRequested || timer->ticks_not_handled > 0;
        });
        if (timer->state == ThreadState::StopRequested)
            break;
        std::uint32_t ticks = timer->ticks_not_handled;
        timer->ticks_not_handled = 0;
        guard.unlock();
        timer->callback(timer->user_value, ticks - 1, timer);
        guard.lock();
    }
    timer->state = ThreadState::Stopped;
    timer->wake.notify_all();
    // The waiter frees the timer once it sees Stopped; nothing touches it after the unlock.
}

// Requests the stop of a client thread and waits for it.
void stop_client(qx_timer* timer)
{
    std::unique_lock guard(timer->lock);
    if (timer->state == ThreadState::Stopped)
        return;
    timer->state = ThreadState::StopRequested;
    timer->wake.notify_all();
    timer->wake.wait(guard, [&] { return timer->state == ThreadState::Stopped; });
}

void free_client(qx_timer* timer)
{
    std::unique_ptr<qx_timer> owner(timer);
}

void sleep_loop_thread(void* argument)
{
    // The thread holds its own reference to the loop.
    std::unique_ptr<std::shared_ptr<SleepLoop>> holder(static_cast<std::shared_ptr<SleepLoop>*>(argument));
    std::shared_ptr<SleepLoop> loop = *holder;
    holder.reset();
    std::unique_lock guard(loop->lock);
    loop->state = ThreadState::Running;
    loop->wake.notify_all();
    for (;;) {
        // Interruptible sleep: a stop ends the wait at once, so stopping never
        // waits a whole (possibly long) period.
        Clock::time_point until = Clock::now() + loop->period;
        loop->wake.wait_until(guard, until, [&] { return loop->state == ThreadState::StopRequested; });
        if (loop->state == ThreadState::StopRequested)
            break;
        Server* server = loop->server;
        std::lock_guard server_guard(server->lock);
        for (qx_timer* timer : server->clients) {
            std::lock_guard timer_guard(timer->lock);
            ++timer->ticks_not_handled;
            timer->wake.notify_all();
        }
    }
    loop->state = ThreadState::Stopped;
    loop->server = nullptr;
    loop->wake.notify_all();
}

qx_result start_sleep_loop(Server* server, const std::chrono::nanoseconds& period)
{
    std::shared_ptr<SleepLoop> loop;
    std::unique_ptr<std::shared_ptr<SleepLoop>> thread_reference;
    if (qx_result r = qx_guard_allocation([&] {
            loop = std::make_shared<SleepLoop>();
            thread_reference = std::make_unique<std::shared_ptr<SleepLoop>>(loop);
        });
        qx_failed(r))
        return r;
    loop->period = period;
    loop->server = server;
    std::unique_lock guard(loop->lock);
    qx_result result = qx_thread_start_ex(sleep_loop_thread, QX_THREAD_CLASS_LOW, thread_reference.get());
    if (qx_failed(result))
        return result;
    thread_reference.release(); // now the thread's
    loop->wake.wait(guard, [&] { return loop->state != ThreadState::Stopped; });
    server->loop = std::move(loop);
    return result;
}

// Asks the ticking thread to end; it leaves after at most one wake-up and
// never touches the server again once the request is seen.
void stop_sleep_loop(Server* server)
{
    if (!server->loop)
        return;
    std::lock_guard guard(server->loop->lock);
    if (server->loop->state == ThreadState::Stopped) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_WARNING,
               "Not waiting multimedia timer to stop because it looks already stopped.");
        return;
    }
    server->loop->state = ThreadState::StopRequested;
    server->loop->server = nullptr;
    server->loop->wake.notify_all();
}

void dead_clients_thread(void*)
{
    Periodic& s = state();
    std::unique_lock guard(s.dead_lock);
    s.dead_thread_state = ThreadState::Running;
    s.dead_wake.notify_all();
    for (;;) {
        s.dead_wake.wait(
            guard, [&] { return s.dead_thread_state == ThreadState::StopRequested || !s.dead.empty(); });
        if (s.dead.empty())
            break; // stop requested and nothing left to free
        qx_timer* timer = s.dead.front();
        s.dead.pop_front();
        guard.unlock();
        stop_client(timer);
        free_client(timer);
        guard.lock();
    }
    s.dead_thread_state = ThreadState::Stopped;
    s.dead_wake.notify_all();
}

} // namespace

qx_result periodic_start()
{
    Periodic& s = state();
    std::unique_lock guard(s.dead_lock);
    qx_result result = qx_thread_start_ex(dead_clients_thread, QX_THREAD_CLASS_LOW, nullptr);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot start \"free dead timer clients thread\". Result is %_r (%_z)", &result, &result);
        return result;
    }
    s.dead_wake.wait(guard, [&] { return s.dead_thread_state == ThreadState::Running; });
    return result;
}

qx_result periodic_may_stop()
{
    Periodic& s = state();
    std::lock_guard guard(s.servers_lock);
    if (s.active_timers > 0) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot uninitialize timer library because there are still %u timers active.",
               s.active_timers);
        return qx_error(QX_CODE_BUSY);
    }
    if (!s.servers.empty()) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "TimerLib_Uninitialize called but there are created timers that are still active.");
        return qx_error(QX_CODE_BUSY);
    }
    return qx_success();
}

void periodic_stop()
{
    Periodic& s = state();
    std::unique_lock guard(s.dead_lock);
    if (s.dead_thread_state != ThreadState::Running)
        return;
    s.dead_thread_state = ThreadState::StopRequested;
    s.dead_wake.notify_all();
    s.dead_wake.wait(guard, [&] { return s.dead_thread_state == ThreadState::Stopped; });
}

} // namespace talvek::qx::timers

using namespace talvek::qx::timers;

qx_result qx_TimerLib_CreateTimerEx(const qx_time* period, std::uint32_t flags, qx_timer_callback callback,
                                    void* user_value, qx_timer** out_timer)
{
    if (period == nullptr || callback == nullptr || out_timer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::chrono::nanoseconds period_ns{};
    qx_result result = to_nanoseconds(period, &period_ns);
    if (qx_failed(result))
        return result;

    Periodic& s = state();
    std::lock_guard servers_guard(s.servers_lock);

    Server* server = nullptr;
    for (auto& candidate : s.servers) {
        qx_result equal = qx_time_IsEqual(&candidate->period, period);
        if (qx_failed(equal)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Cannot check if two time values are equal. Result is %_r (%_z)", &equal, &equal);
            return equal;
        }
        if (qx_result_code(equal) == QX_CODE_YES) {
            server = candidate.get();
            break;
        }
    }
    std::unique_ptr<Server> new_server;
    std::unique_ptr<qx_timer> timer;
    result = qx_guard_allocation([&] {
        if (server == nullptr) {
            new_server = std::make_unique<Server>();
            new_server->period = *period;
            server = new_server.get();
        }
        timer = std::make_unique<qx_timer>();
        std::lock_guard guard(server->lock);
        server->clients.reserve(server->clients.size() + 1);
    });
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot allocate memory for timer_server. Result is %_r (%_z)",
               &result, &result);
        return result;
    }
    timer->server = server;
    timer->callback = callback;
    timer->user_value = user_value;
    timer->ticks_not_handled = (flags & QX_TIMER_FIRE_AT_ONCE) ? 1 : 0;

    qx_timer* raw = timer.get();
    {
        std::unique_lock guard(raw->lock);
        result = qx_thread_start_ex(client_thread, QX_THREAD_CLASS_LOW, raw);
        if (qx_failed(result)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot start timer client thread. Result is %_r (%_z)",
                   &result, &result);
            return result;
        }
        raw->wake.wait(guard, [&] { return raw->state != ThreadState::Stopped; });
    }
    {
        std::lock_guard guard(server->lock);
        server->clients.push_back(raw); // capacity reserved above
    }
    if (new_server) {
        result = start_sleep_loop(server, period_ns);
        if (qx_failed(result)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot create timer. Result is %_r (%_z)", &result,
                   &result);
            stop_client(raw);
            return result; // the client and the new server are freed here
        }
        result = qx_guard_allocation([&] { s.servers.push_back(std::move(new_server)); });
        if (qx_failed(result)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot create timer. Result is %_r (%_z)", &result,
                   &result);
            stop_sleep_loop(server);
            stop_client(raw);
            return result;
        }
    }
    ++s.active_timers;
    *out_timer = timer.release();
    return qx_success();
}

qx_result qx_TimerLib_CreateTimer(const qx_time* period, qx_timer_callback callback, void* user_value,
                                  qx_timer** out_timer)
{
    return qx_TimerLib_CreateTimerEx(period, 0, callback, user_value, out_timer);
}

qx_result qx_TimerLib_DestroyTimerEx(qx_timer* timer, std::uint32_t flags)
{
    if (timer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Periodic& s = state();
    std::lock_guard servers_guard(s.servers_lock);
    Server* server = timer->server;
    bool server_empty = false;
    {
        std::lock_guard guard(server->lock);
        auto& clients = server->clients;
        clients.erase(std::remove(clients.begin(), clients.end(), timer), clients.end());
        server_empty = clients.empty();
    }
    bool own_thread = false;
    {
        std::lock_guard guard(timer->lock);
        timer->ticks_not_handled = 0;
        own_thread = timer->thread == std::this_thread::get_id();
    }
    // Waiting for the timer's own thread from its call-back would never end:
    // that case takes the dead list like a destroy without waiting.
    bool wait_now = (flags & QX_TIMER_DESTROY_WAIT) != 0 && !own_thread;
    if (!wait_now) {
        std::lock_guard guard(s.dead_lock);
        if (qx_failed(qx_guard_allocation([&] {
                s.dead.push_back(timer);
                s.dead_wake.notify_all();
            })))
            wait_now = !own_thread; // no room on the dead list: stop it here when we can
    }
    if (wait_now) {
        stop_client(timer);
        free_client(timer);
    }
    if (server_empty) {
        stop_sleep_loop(server);
        s.servers.remove_if(
            [&](const std::unique_ptr<Server>& candidate) { return candidate.get() == server; });
    }
    --s.active_timers;
    return qx_success();
}

qx_result qx_TimerLib_DestroyTimer(qx_timer* timer)
{
    return qx_TimerLib_DestroyTimerEx(timer, 0);
}
