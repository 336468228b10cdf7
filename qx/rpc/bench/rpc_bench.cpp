// RPC round trips against a plain TCP request-reply of the same sizes, in
// the same run: 100-byte arguments and 1 MiB data, with 1, 8 and 30
// concurrent callers. Also one caller's 100-byte calls beside 0 and 8
// callers that flood requests and never read (BM_RpcBesideNonReaders; the
// ratio of the two is printed at the end). Each benchmark reports calls per second and the
// round-trip p50 and p99 (microseconds, averaged over the callers); the end
// of the run prints the RPC / TCP ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "load_bench.h"
#include "loopback.h"
#include "plain_tcp.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_rpc.h"
#include "round_trip_latencies.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kMport = 9;
constexpr std::uint32_t kEcho = 1;

using talvek::testing::net::free_port;
using talvek::testing::net::kLoopback;
using talvek::testing::net::read_all;
using talvek::testing::net::RoundTripLatencies;
using talvek::testing::net::TcpConnection;
using talvek::testing::net::write_all;

// Echoes the first input as the first output and the second as the second.
qx_result stub_echo(void*, const qx_rpc_parameters*, void* in1, std::uint32_t n1, void* in2, std::uint32_t n2,
                    void** out1, std::uint32_t* o1, void** out2, std::uint32_t* o2, qx_memtype* t2)
{
    if (n1 != 0) {
        if (qx_failed(qx_rpc_memory_allocate(out1, n1)))
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        std::memcpy(*out1, in1, n1);
        *o1 = n1;
    }
    if (n2 != 0) {
        if (qx_failed(qx_rpc_memory_allocate(out2, n2))) {
            qx_rpc_memory_deallocate(*out1);
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        }
        std::memcpy(*out2, in2, n2);
        *o2 = n2;
        *t2 = 0;
    }
    return qx_success();
}

const qx_rpc_stub_descriptor kStubs[] = {{kEcho, stub_echo}, {0, nullptr}};

// The runtime, the RPC server and the TCP echo server, for the whole run.
struct World {
    std::uint16_t rpc_port = free_port();
    std::uint16_t tcp_port = 0;
    qx_rpc_server_handle server = nullptr;
    bool ok = false;

    World()
    {
        qx_log_use("none");
        qx_messaging_use(0, 0);
        qx_rpc_use();
        if (qx_failed(qx_init()))
            return;
        qx_messaging_address addresses[] = {{qx_address_type_tcpv4, kLoopback, rpc_port}, {0, 0, 0}};
        if (qx_failed(qx_rpc_server_create(addresses, kMport, nullptr, kStubs, &server)) ||
            qx_failed(qx_rpc_enable_mport(kMport)))
            return;

        // Plain TCP: the length-prefixed echo, one server thread per connection.
        tcp_port = talvek::testing::net::start_plain_server(talvek::testing::net::echo_length_prefixed);
        if (tcp_port == 0)
            return;
        ok = true;
    }
};

World& world()
{
    // Lives until the process ends: the runtime's threads serve every run.
    static World* w = new World;
    return *w;
}

// Argument: payload size. 100 bytes travel as the first part (copied into
// a preset buffer); larger data as the second part, received into a preset
// buffer.
void BM_Rpc(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("runtime did not start");
        return;
    }
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const bool small = size <= 4096;
    qx_messaging_address address{qx_address_type_tcpv4, kLoopback, w.rpc_port};
    qx_rpc_parameters* params = nullptr;
    qx_time timeout{};
    qx_time_setSeconds(&timeout, 30);
    qx_rpc_params_create(&address, kMport, 0, &params, &timeout);
    void* input1 = nullptr;
    qx_rpc_memory_allocate(&input1, small ? size : 0);
    std::memset(input1, 0x5A, small ? size : 0);
    std::vector<std::uint8_t> input2(small ? 0 : size, 0xA5), output(size);
    RoundTripLatencies lat;
    lat.us.reserve(100000);
    for (auto _ : state) {
        void* out = output.data();
        std::uint32_t out_size = size;
        auto start = Clock::now();
        qx_result r =
            small ? qx_rpc_call(params, kEcho, nullptr, 2, input1, size, nullptr, 0, 0, &out, &out_size,
                                nullptr, nullptr, 0)
                  : qx_rpc_call(params, kEcho, nullptr, 2, nullptr, 0, input2.data(), size,
                                QX_MEMTYPE_PROCESS, nullptr, nullptr, &out, &out_size, QX_MEMTYPE_PROCESS);
        lat.add(Clock::now() - start);
        if (qx_failed(r)) {
            state.SkipWithError("rpc call failed");
            break;
        }
    }
    lat.report(state);
    qx_rpc_memory_deallocate(input1);
    qx_rpc_params_destroy(params);
}

void BM_Tcp(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("runtime did not start");
        return;
    }
    const auto size = static_cast<std::uint32_t>(state.range(0));
    TcpConnection connection = TcpConnection::connect_to(w.tcp_port);
    if (!connection.valid()) {
        state.SkipWithError("connect failed");
        return;
    }
    connection.set_no_delay();
    const int fd = connection.fd();
    // Length and payload in one write, as the transport sends a frame.
    std::vector<std::uint8_t> request(4 + size, 0x5A), reply(size);
    std::memcpy(request.data(), &size, 4);
    RoundTripLatencies lat;
    lat.us.reserve(100000);
    for (auto _ : state) {
        std::uint32_t got = 0;
        auto start = Clock::now();
        bool ok = write_all(fd, request.data(), request.size()) && read_all(fd, &got, 4) && got == size &&
                  read_all(fd, reply.data(), size);
        lat.add(Clock::now() - start);
        if (!ok) {
            state.SkipWithError("tcp round trip failed");
            break;
        }
    }
    lat.report(state);
}

// A request frame as a caller writes it: frame header, RPC header, input.
std::vector<std::uint8_t> request_frame(std::uint64_t sequence, std::uint32_t size)
{
    std::vector<std::uint8_t> out(QX_MESSAGE_HEADER_SIZE + QX_RPC_HEADER_SIZE + size, 0x5A);
    const qx_message_header frame{kMport, 0x82, 0, 0, static_cast<std::uint32_t>(QX_RPC_HEADER_SIZE + size),
                                  0};
    qx_message_header_write(&frame, out.data());
    const qx_rpc_header header{sequence, kEcho, 0};
    qx_rpc_header_write(&header, out.data() + QX_MESSAGE_HEADER_SIZE);
    return out;
}

// Argument: callers that send requests and never read their replies; each
// connects again when it is cut off. The one measured caller makes 100-byte
// calls meanwhile.
void BM_RpcBesideNonReaders(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("runtime did not start");
        return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int f = 0; f < state.range(0); ++f)
        flooders.emplace_back([&, f] {
            std::vector<std::uint8_t> batch;
            for (std::uint64_t i = 0; i < 64; ++i) {
                const auto one = request_frame(static_cast<std::uint64_t>(f) << 32 | i, 100);
                batch.insert(batch.end(), one.begin(), one.end());
            }
            while (!stop.load()) {
                TcpConnection flood = TcpConnection::connect_to(w.rpc_port, 4096);
                while (!stop.load() && flood.valid() && flood.write_all(batch, std::chrono::seconds(1))) {
                }
            }
        });
    qx_messaging_address address{qx_address_type_tcpv4, kLoopback, w.rpc_port};
    qx_rpc_parameters* params = nullptr;
    qx_time timeout{};
    qx_time_setSeconds(&timeout, 30);
    qx_rpc_params_create(&address, kMport, 0, &params, &timeout);
    void* input1 = nullptr;
    qx_rpc_memory_allocate(&input1, 100);
    std::memset(input1, 0x5A, 100);
    std::vector<std::uint8_t> output(100);
    RoundTripLatencies lat;
    lat.us.reserve(100000);
    for (auto _ : state) {
        void* out = output.data();
        std::uint32_t out_size = 100;
        auto start = Clock::now();
        qx_result r = qx_rpc_call(params, kEcho, nullptr, 2, input1, 100, nullptr, 0, 0, &out, &out_size,
                                  nullptr, nullptr, 0);
        lat.add(Clock::now() - start);
        if (qx_failed(r)) {
            state.SkipWithError("rpc call failed");
            break;
        }
    }
    stop = true;
    for (auto& t : flooders)
        t.join();
    lat.report(state);
    qx_rpc_memory_deallocate(input1);
    qx_rpc_params_destroy(params);
}
BENCHMARK(BM_RpcBesideNonReaders)->Arg(0)->Arg(8)->UseRealTime()->MinTime(3);

void sizes_and_callers(benchmark::internal::Benchmark* b)
{
    b->Arg(100)->Arg(1 << 20)->Threads(1)->Threads(8)->Threads(30)->UseRealTime();
}

BENCHMARK(BM_Tcp)->Apply(sizes_and_callers);
BENCHMARK(BM_Rpc)->Apply(sizes_and_callers);

// Prints the runs and remembers them for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            Entry e;
            auto counter = [&](const char* key) {
                auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            e.p50 = counter("p50_us");
            e.p99 = counter("p99_us");
            e.rate = counter("items_per_second");
            entries_[name] = e;
        }
    }
    void print_ratios() const
    {
        std::printf("\nRPC / plain TCP (round trip: lower is better; calls/s: higher is better)\n");
        std::printf("%-28s %10s %10s %12s %12s %10s\n", "case", "p50 ratio", "p99 ratio", "rpc calls/s",
                    "tcp calls/s", "rate ratio");
        for (const auto& [name, rpc] : entries_) {
            if (name.rfind("BM_Rpc/", 0) != 0)
                continue;
            auto tcp = entries_.find("BM_Tcp/" + name.substr(7));
            if (tcp == entries_.end() || tcp->second.p50 <= 0 || tcp->second.rate <= 0)
                continue;
            std::printf("%-28s %10.2f %10.2f %12.0f %12.0f %10.2f\n", name.substr(7).c_str(),
                        rpc.p50 / tcp->second.p50, rpc.p99 / tcp->second.p99, rpc.rate, tcp->second.rate,
                        rpc.rate / tcp->second.rate);
        }
    }

    void print_non_reader_ratio() const
    {
        const Entry* alone = nullptr;
        const Entry* beside = nullptr;
        for (const auto& [name, entry] : entries_) {
            if (name.rfind("BM_RpcBesideNonReaders/0/", 0) == 0)
                alone = &entry;
            if (name.rfind("BM_RpcBesideNonReaders/8/", 0) == 0)
                beside = &entry;
        }
        if (alone == nullptr || beside == nullptr || alone->p50 <= 0 || alone->p99 <= 0)
            return;
        std::printf("\nOne caller beside 8 non-reading callers / alone: p50 %.2f, p99 %.2f, calls/s %.2f\n",
                    beside->p50 / alone->p50, beside->p99 / alone->p99,
                    alone->rate > 0 ? beside->rate / alone->rate : 0.0);
    }

  private:
    struct Entry {
        double p50 = 0, p99 = 0, rate = 0;
    };
    std::map<std::string, Entry> entries_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kLoadServerFlag) == 0)
        return load_server_main();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    reporter.print_non_reader_ratio();
    print_load_ratios();
    benchmark::Shutdown();
    std::fflush(stdout);
    // The runtime's threads are still serving: leave without stopping them.
    std::_Exit(0);
}
