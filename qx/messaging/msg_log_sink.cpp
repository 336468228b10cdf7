// The log destination "msg://": log lines go to the collector through a
// queue of their own, so a slow or absent collector never holds up a log
// call (the log calls us under its lock). Lines that do not fit the queue,
// or arrive while the collector cannot be reached, are dropped.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "msg_internal.h"
#include "qx/qx_memory.h"
#include "qx/qx_net.h"

namespace qx_msg {

namespace {

constexpr std::size_t kMaxLines = 1024;
// After a failed send, lines are dropped for this long.
constexpr auto kBackoff = std::chrono::milliseconds(1000);

struct Line {
    std::uint32_t ipv4;
    std::uint16_t port;
    std::string text; // with its terminating NUL
};

struct Sink {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Line> lines;
    bool running = false; // the sender thread exists
    bool stop = false;
    bool sending = false;
    std::uint32_t sending_to = 0;
    std::chrono::steady_clock::time_point quiet_until{};
};
Sink s;

qx_result sink_resolve(const char* host, std::uint32_t* ipv4)
{
    qx_result r = qx_string_hoststr_to_ipv4(host, ipv4);
    return qx_failed(r) ? r : qx_success();
}

qx_result sink_send(std::uint32_t ipv4, std::uint16_t port, const char* text, std::size_t size)
{
    if (!qx_messaging_is_inited() || text == nullptr || size == 0)
        return qx_error(QX_CODE_GENERIC);
    std::lock_guard guard(s.mutex);
    if (!s.running || s.stop || s.lines.size() >= kMaxLines ||
        std::chrono::steady_clock::now() < s.quiet_until)
        return qx_error(QX_CODE_BUSY);
    if (const qx_result r = qx_guard_allocation([&] {
            s.lines.push_back({ipv4, port, std::string(text, size)});
        });
        qx_failed(r))
        return r;
    s.wake.notify_one();
    return qx_success();
}

const qx_log_message_sink g_sink = {sink_resolve, sink_send};

void sender_thread(void*)
{
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [] { return s.stop || !s.lines.empty(); });
        if (s.stop)
            break;
        Line line = std::move(s.lines.front());
        s.lines.pop_front();
        s.sending = true;
        s.sending_to = line.ipv4;
        lock.unlock();
        qx_result r = api_send_message_ex(line.ipv4, line.port, 1, QX_MESSAGE_PRIORITY_NORMAL,
                                          QX_MEMTYPE_PROCESS, static_cast<std::uint32_t>(line.text.size()),
                                          line.text.data(), QX_MEMTYPE_PROCESS, 0, nullptr, nullptr);
        lock.lock();
        s.sending = false;
        if (qx_failed(r)) {
            // The collector is gone or slow: drop what waits and pause, so
            // lines (including the transport's own about this) do not pile up.
            s.lines.clear();
            s.quiet_until = std::chrono::steady_clock::now() + kBackoff;
        }
    }
    s.lines.clear();
    s.running = false;
    s.wake.notify_all();
}

} // namespace

qx_result log_sink_start()
{
    {
        std::lock_guard guard(s.mutex);
        s.stop = false;
        s.running = true;
        s.quiet_until = {};
    }
    qx_result r = qx_thread_start_ex(sender_thread, QX_THREAD_CLASS_LOW, nullptr);
    if (qx_failed(r)) {
        std::lock_guard guard(s.mutex);
        s.running = false;
        return r;
    }
    qx_log_set_message_sink(&g_sink);
    return qx_success();
}

void log_sink_stop()
{
    qx_log_set_message_sink(nullptr);
    std::unique_lock lock(s.mutex);
    s.stop = true;
    s.wake.notify_all();
    // A send in progress to a collector that does not read is cut short.
    while (s.running) {
        if (s.sending) {
            std::uint32_t ipv4 = s.sending_to;
            lock.unlock();
            api_disconnect_peer(ipv4);
            lock.lock();
        }
        s.wake.wait_for(lock, std::chrono::milliseconds(10));
    }
}

} // namespace qx_msg
