// Two transport endpoints on loopback (a listener and a client in one
// process) against a plain TCP ping-pong of the same size, run in turns in
// the same benchmark, so both see the same machine load. Counters: messages
// per second and MB/s (payload, one way) of each; "vs_tcp" is the
// transport's rate over the plain one (targets: 0.5 for 100 bytes, 0.8 for
// 64 KiB).
//   BM_TransportRoundTrip  one synchronous send out, echoed back by a
//                          synchronous send in the receiver, then the next;
//   BM_TransportStream     messages one way with up to 64 in flight (how
//                          callers use asynchronous sends); also against a
//                          plain one-way stream of the same window
//                          ("vs_tcp_stream"), the like-for-like baseline.
// A plain ping-pong run in short bursts lets the scheduler keep both of its
// threads on one CPU (handing off without a cross-CPU wake-up, the data hot
// in that CPU's cache); the transport's send and receive threads cannot
// share one CPU that way, so "vs_tcp" there measures placement as much as
// the transport. Pinning the whole program to one CPU (taskset -c N) puts
// both on equal terms.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "plain_tcp.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"

namespace {

using talvek::testing::net::kLoopback;
using talvek::testing::net::read_all;
using talvek::testing::net::TcpConnection;
using talvek::testing::net::TcpListener;
using talvek::testing::net::write_all;
constexpr std::uint32_t kEchoPort = 2;
constexpr std::uint32_t kReplyPort = 3;
using Clock = std::chrono::steady_clock;

// ---- Plain TCP ping-pong ----

// A plain TCP connection kept open for a benchmark: its server end is
// served by `serve` on a thread of its own until the client end shuts down.
class PlainConnection {
  public:
    explicit PlainConnection(std::function<void(int fd)> serve)
    {
        server_ = std::thread([this, serve = std::move(serve)] {
            TcpConnection end = listener_.accept_one();
            end.set_no_delay();
            serve(end.fd());
        });
        client_ = TcpConnection::connect_to(listener_.port());
        client_.set_no_delay();
    }
    ~PlainConnection()
    {
        shutdown(client_.fd(), SHUT_RDWR);
        server_.join();
    }
    int client() const { return client_.fd(); }

  private:
    TcpListener listener_{0, 0, 1};
    TcpConnection client_;
    std::thread server_;
};

// A plain TCP ping-pong: the server sends back every `size` bytes it receives.
class PlainPingPong {
  public:
    explicit PlainPingPong(std::size_t size) : size_(size), buffer_(size, 7) {}
    bool round_trip()
    {
        return write_all(plain_.client(), buffer_.data(), size_) &&
               read_all(plain_.client(), buffer_.data(), size_);
    }

  private:
    std::size_t size_;
    std::vector<std::uint8_t> buffer_;
    PlainConnection plain_{[size = size_](int fd) {
        std::vector<std::uint8_t> buffer(size);
        while (read_all(fd, buffer.data(), size) && write_all(fd, buffer.data(), size)) {
        }
    }};
};

// A plain one-way stream: `window` messages of `size` bytes, then the
// server's one-byte acknowledgement once all arrived.
class PlainStream {
  public:
    PlainStream(std::size_t size, int window) : size_(size), window_(window), buffer_(size, 7) {}
    bool burst()
    {
        for (int i = 0; i < window_; ++i)
            if (!write_all(plain_.client(), buffer_.data(), size_))
                return false;
        std::uint8_t ack = 0;
        return read_all(plain_.client(), &ack, 1);
    }

  private:
    std::size_t size_;
    int window_;
    std::vector<std::uint8_t> buffer_;
    PlainConnection plain_{[size = size_, window = window_](int fd) {
        std::vector<std::uint8_t> buffer(size);
        std::uint8_t ack = 1;
        for (bool ok = true; ok;) {
            for (int i = 0; ok && i < window; ++i)
                ok = read_all(fd, buffer.data(), size);
            ok = ok && write_all(fd, &ack, 1);
        }
    }};
};

// Time spent in the transport and in the plain ping-pong, measured in turns
// so that both see the same machine load.
struct Split {
    Clock::duration transport{};
    Clock::duration plain{};
    std::int64_t plain_rounds = 0;
    Clock::duration stream{};
    std::int64_t stream_messages = 0;
    template <typename F> bool time_transport(F f)
    {
        auto start = Clock::now();
        bool ok = f();
        transport += Clock::now() - start;
        return ok;
    }
    void time_plain(PlainPingPong& pong, int rounds)
    {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            pong.round_trip();
        plain += Clock::now() - start;
        plain_rounds += rounds;
    }
    void time_stream(PlainStream& plain_stream, int messages)
    {
        auto start = Clock::now();
        plain_stream.burst();
        stream += Clock::now() - start;
        stream_messages += messages;
    }
    // Messages (one way) per second and their payload in MB/s; a plain
    // round trip counts as one message each way.
    void report(benchmark::State& state, std::int64_t messages, double messages_per_unit, std::uint32_t size)
    {
        double transport_rate = static_cast<double>(messages) * messages_per_unit /
                                std::chrono::duration<double>(transport).count();
        double plain_rate =
            static_cast<double>(plain_rounds) * 2 / std::chrono::duration<double>(plain).count();
        state.counters["msgs_per_s"] = transport_rate;
        state.counters["MB_per_s"] = transport_rate * size / 1e6;
        state.counters["tcp_msgs_per_s"] = plain_rate;
        state.counters["tcp_MB_per_s"] = plain_rate * size / 1e6;
        state.counters["vs_tcp"] = transport_rate / plain_rate;
        if (stream_messages != 0) {
            double stream_rate =
                static_cast<double>(stream_messages) / std::chrono::duration<double>(stream).count();
            state.counters["tcp_stream_MB_per_s"] = stream_rate * size / 1e6;
            state.counters["vs_tcp_stream"] = transport_rate / stream_rate;
        }
    }
};

// ---- The transport ----

struct Replies {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t count = 0;
};
Replies g_replies;
constexpr std::uint32_t kSinkPort = 4;
constexpr std::uint64_t kWindow = 64;

// The stream's receiving side: counts, wakes the sender when it waits.
qx_result sink(void*, std::uint32_t, std::uint16_t, std::uint32_t, void*, std::uint32_t, qx_memtype, void*,
               void*, qx_result)
{
    std::lock_guard guard(g_replies.mutex);
    ++g_replies.count;
    g_replies.arrived.notify_one();
    return qx_success();
}

void release_buffer(int, void*, std::uint32_t, qx_memtype, void* buffer)
{
    qx_messaging_deallocate(buffer);
}

// The server side: sends data1 straight back on the same connection.
qx_result echo(void*, std::uint32_t ipv4, std::uint16_t port, std::uint32_t size1, void* data1, std::uint32_t,
               qx_memtype, void*, void*, qx_result)
{
    qx_messaging_send_message_ex(ipv4, port, kReplyPort, 2, QX_MEMTYPE_MESSAGING, size1, data1,
                                 QX_MEMTYPE_PROCESS, 0, nullptr, nullptr);
    return qx_success();
}

qx_result reply(void*, std::uint32_t, std::uint16_t, std::uint32_t, void*, std::uint32_t, qx_memtype, void*,
                void*, qx_result)
{
    std::lock_guard guard(g_replies.mutex);
    ++g_replies.count;
    g_replies.arrived.notify_one();
    return qx_success();
}

class Endpoints {
  public:
    Endpoints()
    {
        char pattern[] = "/tmp/talvek-msg-bench-XXXXXX";
        setenv("TALVEK_ROOT", mkdtemp(pattern), 1);
        qx_log_use("none");
        qx_messaging_use(0, 0);
        ok_ = qx_succeeded(qx_init());
        qx_messaging_register_callbacks(kEchoPort, nullptr, echo, nullptr, nullptr, nullptr);
        qx_messaging_register_callbacks(kReplyPort, nullptr, reply, nullptr, nullptr, nullptr);
        qx_messaging_register_callbacks(kSinkPort, nullptr, sink, nullptr, nullptr, nullptr);
        // A port the system picks, then listened on by the transport.
        port_ = talvek::testing::net::free_port();
        qx_messaging_address list[] = {{qx_address_type_tcpv4, kLoopback, port_},
                                       {qx_address_type_end, 0, 0}};
        ok_ = ok_ && qx_succeeded(qx_messaging_listen_enable(list));
    }
    ~Endpoints() { qx_cleanup(); }
    bool ok() const { return ok_; }

    bool round_trip(std::uint32_t size)
    {
        void* buffer = nullptr;
        if (qx_failed(qx_messaging_allocate(&buffer, size)))
            return false;
        std::uint64_t expected = 0;
        {
            std::lock_guard guard(g_replies.mutex);
            expected = g_replies.count + 1;
        }
        qx_result sent = qx_messaging_send_message_ex(kLoopback, port_, kEchoPort, 2, QX_MEMTYPE_MESSAGING,
                                                      size, buffer, QX_MEMTYPE_PROCESS, 0, nullptr, nullptr);
        qx_messaging_deallocate(buffer);
        if (qx_failed(sent))
            return false;
        std::unique_lock lock(g_replies.mutex);
        return g_replies.arrived.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return g_replies.count >= expected; });
    }

    // Queues message number `n` (counting from 1) once at most kWindow are
    // in flight.
    bool stream_one(std::uint32_t size, std::uint64_t n)
    {
        {
            std::unique_lock lock(g_replies.mutex);
            if (!g_replies.arrived.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return g_replies.count + kWindow >= n; }))
                return false;
        }
        void* buffer = nullptr;
        if (qx_failed(qx_messaging_allocate(&buffer, size)))
            return false;
        qx_messaging_async_handle handle{nullptr, release_buffer, nullptr};
        if (qx_failed(qx_messaging_send_message_ex(kLoopback, port_, kSinkPort, 2, QX_MEMTYPE_MESSAGING, size,
                                                   buffer, QX_MEMTYPE_PROCESS, 0, nullptr, &handle))) {
            qx_messaging_deallocate(buffer);
            return false;
        }
        return true;
    }
    bool drain(std::uint64_t n)
    {
        std::unique_lock lock(g_replies.mutex);
        return g_replies.arrived.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return g_replies.count >= n; });
    }
    static void reset()
    {
        std::lock_guard guard(g_replies.mutex);
        g_replies.count = 0;
    }

  private:
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

void BM_TransportRoundTrip(benchmark::State& state)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    Endpoints endpoints;
    PlainPingPong pong(size);
    if (!endpoints.ok() || !endpoints.round_trip(size) || !pong.round_trip()) {
        state.SkipWithError("endpoints did not start");
        return;
    }
    Split split;
    for (auto _ : state) {
        if (!split.time_transport([&] { return endpoints.round_trip(size); })) {
            state.SkipWithError("round trip failed");
            return;
        }
        split.time_plain(pong, 1);
    }
    split.report(state, state.iterations(), 2, size);
}
BENCHMARK(BM_TransportRoundTrip)->Arg(100)->Arg(64 * 1024)->UseRealTime()->MinTime(2.0);

void BM_TransportStream(benchmark::State& state)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    Endpoints endpoints;
    PlainPingPong pong(size);
    PlainStream plain_stream(size, static_cast<int>(kWindow));
    if (!endpoints.ok() || !pong.round_trip() || !plain_stream.burst()) {
        state.SkipWithError("endpoints did not start");
        return;
    }
    Endpoints::reset();
    Split split;
    std::uint64_t n = 0;
    for (auto _ : state) {
        // A burst of kWindow messages, all arrived, then as many plain round trips.
        bool ok = split.time_transport([&] {
            for (std::uint64_t i = 0; i < kWindow; ++i)
                if (!endpoints.stream_one(size, ++n))
                    return false;
            return endpoints.drain(n);
        });
        if (!ok) {
            state.SkipWithError("messages lost");
            return;
        }
        split.time_plain(pong, static_cast<int>(kWindow));
        split.time_stream(plain_stream, static_cast<int>(kWindow));
    }
    split.report(state, static_cast<std::int64_t>(n), 1, size);
}
BENCHMARK(BM_TransportStream)->Arg(100)->Arg(64 * 1024)->UseRealTime()->MinTime(2.0);

} // namespace
