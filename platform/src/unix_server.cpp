#include "platform/unix_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace talvek {

namespace {

// A connection in the waiting room.
struct Waiting {
    int fd = -1;
    uid_t uid = 0;
    UnixClock::time_point deadline; // first byte, then (with a measure) the whole request
    UnixClock::time_point request_deadline;
    std::vector<std::uint8_t> bytes;
};

// A connection for a worker.
struct Ready {
    int fd = -1;
    uid_t uid = 0;
    std::vector<std::uint8_t> bytes;
};

// Room to read into per round, and the most accepted in one round.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kAcceptsPerRound = 64;
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

} // namespace

struct UnixServer::State {
    UnixServerOptions options;
    Handler handler;
    RequestSize request_size;
    Refusal refusal;
    std::vector<int> listeners;
    int wake = -1;
    std::thread room;
    std::vector<std::thread> workers;

    // The room's own; no lock.
    std::deque<Waiting> waiting;

    std::mutex lock;
    std::condition_variable ready_changed;
    std::deque<Ready> ready;
    std::set<int> served;
    std::map<uid_t, unsigned> held_by_uid;
    std::size_t held = 0;
    bool stopping = false;
    UnixClock::time_point last_accept{};

    void release(uid_t uid) // under `lock`
    {
        --held;
        if (auto it = held_by_uid.find(uid); it != held_by_uid.end() && --it->second == 0)
            held_by_uid.erase(it);
    }

    void drop_waiting(std::size_t index)
    {
        close(waiting[index].fd);
        {
            std::lock_guard guard(lock);
            release(waiting[index].uid);
        }
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(index));
    }

    void hand_over(std::size_t index)
    {
        Waiting& w = waiting[index];
        {
            std::lock_guard guard(lock);
            ready.push_back(Ready{w.fd, w.uid, std::move(w.bytes)});
        }
        ready_changed.notify_one();
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(index));
    }

    // Reads what has arrived; true when the connection is to be handed over.
    // A connection that fails or ends before its request is whole goes to the
    // handler too, which sees the bytes it has (and may answer).
    bool gather(Waiting& w)
    {
        if (!request_size)
            return true;
        for (;;) {
            const std::ptrdiff_t whole = request_size(w.bytes);
            if (whole < 0 || (whole > 0 && w.bytes.size() >= static_cast<std::size_t>(whole)))
                return true;
            std::size_t want = whole > 0 ? static_cast<std::size_t>(whole) - w.bytes.size() : kReadChunk;
            want = std::min(
                {want, kReadChunk, options.max_request - std::min(options.max_request, w.bytes.size())});
            if (want == 0)
                return true;
            const std::size_t at = w.bytes.size();
            w.bytes.resize(at + want);
            const ssize_t n = recv(w.fd, w.bytes.data() + at, want, MSG_DONTWAIT);
            w.bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                if (at == 0)
                    w.deadline = w.request_deadline;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }

    // At the uid's bound (or, without a uid, out of descriptors): its oldest
    // waiting connection with nothing to read goes; one that has bytes goes
    // on to a worker instead. False when the uid's connections (every
    // connection) are all in service.
    bool make_room_for(std::optional<uid_t> uid)
    {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (uid && waiting[i].uid != *uid)
                continue;
            pollfd probe{waiting[i].fd, POLLIN, 0};
            if (poll(&probe, 1, 0) > 0 && probe.revents != 0) {
                if (gather(waiting[i])) {
                    hand_over(i);
                    --i;
                    continue;
                }
                if (waiting[i].bytes.size() > 0)
                    continue; // a request under way keeps its place
            }
            drop_waiting(i);
            return true;
        }
        return false;
    }

    void accept_from(int listener, UnixClock::time_point now, UnixClock::time_point* paused_until)
    {
        for (int round = 0; round < kAcceptsPerRound; ++round) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors: a caller that has said nothing yet gives
                // its own to the next one, as at a uid's bound, so idle
                // callers never keep the others out.
                if ((errno == EMFILE || errno == ENFILE) && make_room_for(std::nullopt))
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    *paused_until = now + kAcceptPause; // connections in service give some back
                return;
            }
            UnixConnection connection(fd, now);
            uid_t uid = 0;
            {
                std::lock_guard guard(lock);
                last_accept = now;
            }
            if (connection.peer_uid(&uid) != 0)
                continue;
            if (options.root_only && uid != 0) {
                if (refusal)
                    refusal(connection, uid);
                continue;
            }
            bool full = false;
            bool at_bound = false;
            {
                std::lock_guard guard(lock);
                full = held >= options.max_connections;
                auto it = held_by_uid.find(uid);
                at_bound = it != held_by_uid.end() && it->second >= options.per_uid;
            }
            if (at_bound && !make_room_for(uid))
                continue;
            if (full && !at_bound)
                continue;
            {
                std::lock_guard guard(lock);
                ++held;
                ++held_by_uid[uid];
            }
            waiting.push_back(Waiting{
                connection.fd(), uid, now + options.first_byte_deadline, now + options.request_deadline, {}});
            // The room owns the descriptor now.
            (void)connection.release();
        }
    }

    void run_room()
    {
        UnixClock::time_point paused_until{};
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = UnixClock::now();
            const bool accepting = now >= paused_until;
            fds.clear();
            fds.push_back({wake, POLLIN, 0});
            for (int listener : listeners)
                fds.push_back({accepting ? listener : -1, POLLIN, 0});
            UnixClock::time_point next = accepting ? UnixClock::time_point::max() : paused_until;
            for (const Waiting& w : waiting) {
                fds.push_back({w.fd, POLLIN, 0});
                next = std::min(next, w.deadline);
            }
            int timeout = -1;
            if (next != UnixClock::time_point::max())
                timeout = static_cast<int>(std::clamp<std::int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60000));
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                std::this_thread::sleep_for(kAcceptPause);
            if (fds[0].revents != 0)
                break;
            const auto after = UnixClock::now();
            // The waiting room first: its entries match the poll list's tail.
            const std::size_t first = 1 + listeners.size();
            std::size_t index = 0;
            for (std::size_t f = first; f < fds.size(); ++f) {
                if (fds[f].revents != 0 && gather(waiting[index])) {
                    hand_over(index);
                    continue;
                }
                if (after >= waiting[index].deadline) {
                    drop_waiting(index);
                    continue;
                }
                ++index;
            }
            for (std::size_t l = 0; l < listeners.size(); ++l)
                if (fds[1 + l].revents != 0)
                    accept_from(listeners[l], after, &paused_until);
        }
        while (!waiting.empty())
            drop_waiting(waiting.size() - 1);
    }

    void run_worker()
    {
        for (;;) {
            Ready next;
            {
                std::unique_lock guard(lock);
                ready_changed.wait(guard, [&] { return stopping || !ready.empty(); });
                if (stopping)
                    return;
                next = std::move(ready.front());
                ready.pop_front();
                served.insert(next.fd);
            }
            UnixConnection connection(next.fd, UnixClock::now() + options.transfer_deadline);
            try {
                handler(connection, next.bytes);
            } catch (...) {
                // A handler that throws has nothing more to say on this connection.
            }
            std::lock_guard guard(lock);
            served.erase(next.fd);
            release(next.uid);
            // Closed only once `stop` can no longer reach the number.
            connection.close();
        }
    }
};

UnixServer::UnixServer() = default;

UnixServer::~UnixServer()
{
    stop();
}

int UnixServer::start(std::vector<int> listeners, const UnixServerOptions& options, Handler handler,
                      RequestSize request_size, Refusal refusal)
{
    if (state_ || !handler || options.workers == 0)
        return EINVAL;
    auto state = std::make_unique<State>();
    state->options = options;
    state->options.per_uid = std::max(options.per_uid, 1u);
    state->handler = std::move(handler);
    state->request_size = std::move(request_size);
    state->refusal = std::move(refusal);
    // The room accepts until the backlog is empty: it must never wait there.
    for (int listener : listeners) {
        const int flags = fcntl(listener, F_GETFL);
        if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
            return errno;
    }
    state->listeners = std::move(listeners);
    state->last_accept = UnixClock::now();
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0)
        return errno;
    try {
        state->room = std::thread([s = state.get()] { s->run_room(); });
        for (unsigned i = 0; i < options.workers; ++i)
            state->workers.emplace_back([s = state.get()] { s->run_worker(); });
    } catch (...) {
        state_ = std::move(state);
        stop();
        return EAGAIN;
    }
    state_ = std::move(state);
    return 0;
}

void UnixServer::stop()
{
    if (!state_)
        return;
    State& s = *state_;
    const std::uint64_t one = 1;
    (void)write(s.wake, &one, sizeof one);
    if (s.room.joinable())
        s.room.join();
    {
        std::lock_guard guard(s.lock);
        s.stopping = true;
        for (Ready& r : s.ready)
            close(r.fd);
        s.ready.clear();
        for (int fd : s.served)
            shutdown(fd, SHUT_RD);
    }
    s.ready_changed.notify_all();
    for (std::thread& worker : s.workers)
        if (worker.joinable())
            worker.join();
    close(s.wake);
    state_.reset();
}

UnixClock::time_point UnixServer::last_accept() const
{
    if (!state_)
        return UnixClock::time_point{};
    std::lock_guard guard(state_->lock);
    return state_->last_accept;
}

} // namespace talvek
