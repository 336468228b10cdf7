// The RPC server under load against a plain TCP echo server in the same
// server process: 1, 8, 64 and 256 connections, each a caller making one
// call after another, with 100-byte and 64 KiB arguments echoed back.
// Each case runs two seconds and reports calls per second, the round-trip
// p50 and p99 over every call (microseconds), and the server process's
// threads and resident memory (MB) in the middle of the run; the end of the
// run prints the RPC / TCP ratios.
//
// One process keeps one transport connection per peer, so the callers here
// speak the wire format themselves (frame header, RPC header, argument),
// each on its own connection, as separate client processes would.
#include "load_bench.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "loopback.h"
#include "plain_tcp.h"
#include "platform/open_files.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"

// The same executable plays both parts: load_server_main runs in a child process, while the rest
// measures it from the parent. The first call to server() spawns the child and reads its two ports
// through a pipe; a second pipe, the child's standard input, keeps it alive until the parent's end
// closes. BM_Load then starts one thread per connection, each driving its own Caller, pools their
// latencies and files a Result in g_results. print_load_ratios reads that map, so it has to run
// after the benchmarks.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using talvek::testing::net::TcpConnection;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kMport = 11;
constexpr std::uint32_t kEcho = 1;
constexpr auto kRunTime = std::chrono::seconds(2);

// ---- The server process ----

qx_result stub_echo(void*, const qx_rpc_parameters*, void* in1, std::uint32_t n1, void*, std::uint32_t,
                    void** out1, std::uint32_t* o1, void**, std::uint32_t*, qx_memtype*)
{
    // An empty argument succeeds with the outputs left untouched, so nothing is allocated for it.
    if (n1 == 0)
        return qx_success();
    if (qx_failed(qx_rpc_memory_allocate(out1, n1)))
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    std::memcpy(*out1, in1, n1);
    *o1 = n1;
    return qx_success();
}

// The entry with a null function ends the table.
const qx_rpc_stub_descriptor kStubs[] = {{kEcho, stub_echo}, {0, nullptr}};

} // namespace

int load_server_main()
{
    // With 256 callers the server holds a descriptor for each connection, so the limit goes up
    // before any socket is opened.
    talvek::raise_open_file_limit();
    qx_log_use("none");
    qx_messaging_use(0, 0);
    qx_rpc_use();
    if (qx_failed(qx_init()))
        return 1;
    const std::uint16_t rpc_port = talvek::testing::net::free_port();
    qx_messaging_address addresses[] = {{qx_address_type_tcpv4, talvek::testing::net::kLoopback, rpc_port},
                                        {qx_address_type_end, 0, 0}};
    qx_rpc_server_handle server = nullptr;
    if (qx_failed(qx_rpc_server_create(addresses, kMport, nullptr, kStubs, &server)))
        return 2;
    // Plain TCP: the length-prefixed echo, one thread per connection.
    const std::uint16_t tcp_port =
        talvek::testing::net::start_plain_server(talvek::testing::net::echo_length_prefixed, 1024);
    if (tcp_port == 0)
        return 3;
    // The ports go out only once both servers have started, so a parent that has read this line
    // can connect. Standard output is a pipe here and therefore buffered: without the flush the
    // parent would wait for the line while this process waits for input.
    std::printf("%u %u\n", rpc_port, tcp_port);
    std::fflush(stdout);
    char byte;
    // Bytes that arrive are ignored; only end of input or a read error ends the loop. End of input
    // also comes when the parent dies, so no server is left behind.
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // Leaves without running destructors or exit handlers, since the server threads are still
    // running.
    std::_Exit(0);
}

namespace {

// ---- The bench side ----

struct ServerProcess {
    pid_t pid = -1;
    int to_child = -1; // closing it ends the server
    std::uint16_t rpc_port = 0;
    std::uint16_t tcp_port = 0;

    // Starts the server and blocks until it has printed its ports or closed its output. A failure
    // throws nothing: it leaves pid at -1 or the ports at 0, which ok() reports.
    ServerProcess()
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
        // If the child kept its own copy of this write end, its standard input would never reach
        // the end and it would outlive the bench.
        posix_spawn_file_actions_addclose(&actions, down[1]);
        posix_spawn_file_actions_addclose(&actions, up[0]);
        char self[] = "/proc/self/exe";
        std::string flag = kLoadServerFlag;
        char* argv[] = {self, flag.data(), nullptr};
        if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(down[0]);
        // The parent's copy of the write end must go before the read below: if the server exits
        // without printing, fscanf then sees the end of the pipe instead of waiting forever.
        close(up[1]);
        to_child = down[1];
        FILE* from = fdopen(up[0], "r");
        unsigned rpc = 0, plain = 0;
        if (from == nullptr || std::fscanf(from, "%u %u", &rpc, &plain) != 2)
            pid = -1;
        if (from != nullptr)
            std::fclose(from);
        rpc_port = static_cast<std::uint16_t>(rpc);
        tcp_port = static_cast<std::uint16_t>(plain);
    }
    bool ok() const { return pid > 0 && rpc_port != 0 && tcp_port != 0; }

    // "Threads" and "VmRSS" (kB) of the server's /proc status.
    void sample(double* threads, double* rss_mb) const
    {
        // Reads the first word of a line as the key and skips the rest, so "VmRSS: 20480 kB" gives
        // 20 MB. If the process is gone the file does not open and the caller's values stay as
        // they were.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "Threads:")
                status >> *threads;
            else if (key == "VmRSS:") {
                double kb = 0;
                status >> kb;
                *rss_mb = kb / 1024;
            }
            status.ignore(1 << 10, '\n');
        }
    }
};

ServerProcess& server()
{
    static ServerProcess* s = new ServerProcess; // ends with this process (its input closes)
    return *s;
}

// One caller's connection: an RPC echo call or a plain TCP round trip.
class Caller {
  public:
    // Builds the whole request once, so that call() spends no time on it. For RPC the headers are
    // written over the filler bytes, and the frame's first data size covers the RPC header plus
    // the argument. For plain TCP the prefix is the size in host byte order, which suits two
    // processes on one machine.
    Caller(bool rpc, std::uint32_t size) : rpc_(rpc)
    {
        conn_ = TcpConnection::connect_to(rpc ? server().rpc_port : server().tcp_port);
        conn_.set_no_delay(); // as the transport's own sockets
        const std::size_t head = rpc ? QX_MESSAGE_HEADER_SIZE + QX_RPC_HEADER_SIZE : 4;
        request_.assign(head + size, 0x5A);
        if (rpc) {
            const qx_message_header frame{
                kMport, 0x82, 0, 0, static_cast<std::uint32_t>(QX_RPC_HEADER_SIZE + size), 0};
            qx_message_header_write(&frame, request_.data());
        } else {
            std::memcpy(request_.data(), &size, 4);
        }
        // A plain TCP echo has the size of its request, prefix included: 104 bytes for a 100-byte
        // argument.
        reply_.resize(request_.size());
    }
    bool valid() const { return conn_.valid(); }

    // Makes one blocking round trip and returns false on a failed write or read or a reply of the
    // wrong size. The echoed bytes themselves are not compared.
    bool call()
    {
        if (!rpc_)
            return conn_.write_all(request_) && conn_.read_exact(reply_.data(), reply_.size());
        // Only the RPC header changes between calls. With one call outstanding per connection, the
        // reply needs no matching by sequence number.
        const qx_rpc_header header{sequence_++, kEcho, 0};
        qx_rpc_header_write(&header, request_.data() + QX_MESSAGE_HEADER_SIZE);
        if (!conn_.write_all(request_))
            return false;
        // The reply, past any of the transport's own packets.
        for (;;) {
            std::uint8_t head[QX_MESSAGE_HEADER_SIZE];
            if (!conn_.read_exact(head, sizeof head))
                return false;
            qx_message_header frame{};
            qx_message_header_read(head, &frame);
            // Added in 64 bits, because two 32-bit sizes can exceed 32 bits: 4294967295 + 1 would
            // wrap to 0 and leave the stream out of step.
            const std::uint64_t size = std::uint64_t{frame.data1_size} + frame.data2_size;
            if (size > reply_.size())
                reply_.resize(size);
            if (!conn_.read_exact(reply_.data(), size))
                return false;
            // A system packet has been read in full by now, so the loop continues at the next
            // frame header. Any other frame counts as the reply and must carry exactly an RPC
            // header and the argument; one without the echoed data is too short and fails the
            // call.
            if ((frame.flags & QX_MESSAGE_FLAG_SYSTEM) == 0)
                return size == request_.size() - QX_MESSAGE_HEADER_SIZE;
        }
    }

  private:
    bool rpc_;
    TcpConnection conn_;
    Bytes request_;
    Bytes reply_;
    std::uint64_t sequence_ = 0;
};

struct Result {
    double rate = 0, p50 = 0, p99 = 0, threads = 0, rss = 0;
};
// By argument size, connections and kind (1 RPC, 0 plain TCP).
std::map<std::tuple<std::uint32_t, int, bool>, Result> g_results;

// Arguments: connections, argument size, 1 for RPC or 0 for plain TCP.
void BM_Load(benchmark::State& state)
{
    if (!server().ok()) {
        state.SkipWithError("load server did not start");
        return;
    }
    const auto connections = static_cast<int>(state.range(0));
    const auto size = static_cast<std::uint32_t>(state.range(1));
    const bool rpc = state.range(2) != 0;
    for (auto _ : state) {
        // Sized before the threads start and never resized, so each caller appends to its own
        // element without a lock.
        std::vector<std::vector<double>> latencies(connections);
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        // One place more than there are callers, for this thread: 8 connections make 9. Connecting
        // and reserving memory thus stay outside the measured time. A caller whose connection
        // failed still arrives, or the others would wait forever.
        std::barrier ready(connections + 1);
        std::vector<std::thread> callers;
        for (int i = 0; i < connections; ++i) {
            callers.emplace_back([&, i] {
                Caller caller(rpc, size);
                latencies[i].reserve(1 << 16);
                ready.arrive_and_wait();
                // The flag is checked between calls, so a call in flight when it is set still
                // finishes and is counted.
                while (caller.valid() && !stop.load(std::memory_order_relaxed)) {
                    auto start = Clock::now();
                    if (!caller.call())
                        break;
                    latencies[i].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
                // Leaving the loop before stop is set means that a call broke off, which spoils
                // the run, as does a connection that was never made.
                if (!caller.valid() || !stop.load())
                    ++failed;
            });
        }
        ready.arrive_and_wait();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kRunTime / 2);
        Result r;
        server().sample(&r.threads, &r.rss);
        std::this_thread::sleep_for(kRunTime / 2);
        stop = true;
        // The joins make the callers' latencies visible to this thread; before them the vectors
        // and the failure count may still change.
        for (auto& t : callers)
            t.join();
        // Taken after the joins, so the time covers the last calls in flight and the rate is not
        // overstated by dividing by the nominal run time.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (failed.load() != 0) {
            state.SkipWithError("a caller failed");
            return;
        }
        std::vector<double> all;
        for (auto& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        // Picks a sample by rank without interpolation: with 150 samples, 0.99 gives 148.5 and so
        // index 148. The clamp keeps the index within the vector, and an empty one gives 0.
        auto at = [&](double q) {
            return all.empty() ? 0 : all[std::min(all.size() - 1, std::size_t(q * all.size()))];
        };
        r.rate = static_cast<double>(all.size()) / seconds;
        r.p50 = at(0.50);
        r.p99 = at(0.99);
        state.counters["calls_per_s"] = r.rate;
        state.counters["p50_us"] = r.p50;
        state.counters["p99_us"] = r.p99;
        state.counters["server_threads"] = r.threads;
        state.counters["server_rss_MB"] = r.rss;
        // Reached only when no caller failed, so the table never shows a spoiled run. Running a
        // case again replaces its entry.
        g_results[{size, connections, rpc}] = r;
    }
}

// Registers 2 x 4 x 2 = 16 cases, plain TCP before RPC for each pair. One iteration is already a
// full timed run, so the library must not repeat it to fill its own minimum time; the time comes
// from SetIterationTime.
void load_cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"conns", "size", "rpc"});
    for (int size : {100, 64 * 1024})
        for (int connections : {1, 8, 64, 256})
            for (int rpc : {0, 1})
                b->Args({connections, size, rpc});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Load)->Apply(load_cases);

} // namespace

void print_load_ratios()
{
    // Empty when the load cases were filtered out or all failed.
    if (g_results.empty())
        return;
    std::printf("\nRPC server under load / plain TCP echo (calls/s: higher is better; round trip: lower is "
                "better)\n");
    std::printf("%-12s %12s %12s %8s %9s %9s %9s %10s %9s\n", "conns/size", "rpc calls/s", "tcp calls/s",
                "rate", "p50 us", "p99 us", "p99 ratio", "threads", "rss MB");
    for (const auto& [key, rpc] : g_results) {
        const auto& [size, connections, is_rpc] = key;
        // Each RPC entry is matched with the plain TCP one of the same size and connections. A
        // pair without a usable baseline is left out, which also avoids dividing by zero. For
        // example, 50000 calls/s against 100000 prints a rate of 0.50, and a p99 of 200 against
        // 100 prints 2.00.
        auto tcp = g_results.find({size, connections, false});
        if (!is_rpc || tcp == g_results.end() || tcp->second.rate <= 0 || tcp->second.p99 <= 0)
            continue;
        const std::string name = std::to_string(connections) + "/" + std::to_string(size);
        std::printf("%-12s %12.0f %12.0f %8.2f %9.0f %9.0f %9.2f %10.0f %9.1f\n", name.c_str(), rpc.rate,
                    tcp->second.rate, rpc.rate / tcp->second.rate, rpc.p50, rpc.p99,
                    rpc.p99 / tcp->second.p99, rpc.threads, rpc.rss);
    }
}
