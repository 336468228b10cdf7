// Service operations through proxy, loopback server (caller check on), stub
// and a fake body, against a plain TCP request-reply of the same body sizes
// in the same run, with 1 and 8 callers; and against a bare runtime call of
// the same sizes (a stub that only answers), which shows what the service
// layer adds to the runtime's own cost. Each case reports the round-trip p50
// and p99 (microseconds); the end of the run prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "loopback.h"
#include "plain_tcp.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "round_trip_latencies.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvek::testing::net::free_port;
using talvek::testing::net::kLoopback;
using talvek::testing::net::read_all;
using talvek::testing::net::RoundTripLatencies;
using talvek::testing::net::start_plain_server;
using talvek::testing::net::TcpConnection;
using talvek::testing::net::write_all;
// Used both by volumes_body to fill the table and by cases() to size the matching TCP and bare
// replies, so the three kinds move equal reply bodies.
constexpr std::uint32_t kVolumes = 64;
const char kName[] = "A pool with a name"; // 19 bytes with its NUL

// ---- Fake bodies ----
qx_result priority_body(VP_MEMBER_HANDLE, std::uint32_t* priority)
{
    *priority = 7;
    return qx_success();
}
qx_result set_name_body(VP_POOL_HANDLE, const qx_char*)
{
    return qx_success();
}
// The name goes out as a heap copy, not as a pointer to kName, because the stub of GetPoolName
// frees the body's string (its row in VP_SERVICE_OPERATIONS has no no_free trait). *name is stored
// only when the allocation succeeds.
qx_result get_name_body(VP_POOL_HANDLE, qx_char** name)
{
    void* m = nullptr;
    qx_result r = qx_memory_allocate(&m, sizeof kName);
    if (qx_succeeded(r)) {
        std::memcpy(m, kName, sizeof kName);
        *name = static_cast<qx_char*>(m);
    }
    return r;
}
qx_result volumes_body(void*, QX_VP_VOLUMES_INFO_TABLE** table)
{
    qx_result r = qx_vp_AllocateVolumeTable(table, kVolumes);
    // The result is tested in the loop condition, so a failed allocation leaves the loop before
    // the first entry is touched and its code is returned.
    for (std::uint32_t k = 0; qx_succeeded(r) && k < kVolumes; ++k)
        std::snprintf((*table)->entries[k].mount_path, 260, "/mnt/volume%u", k);
    return r;
}

// ---- Bare runtime call: request {u32 reply size, padding}, reply of that size ----
constexpr std::uint32_t kBareMport = 2;
// The client decides how much comes back: the first four request bytes are the reply size, which
// lets one stub stand in for each row of cases().
qx_result bare_stub(void*, const qx_rpc_parameters*, void* in, std::uint32_t n, void*, std::uint32_t,
                    void** out, std::uint32_t* out_size, void**, std::uint32_t*, qx_memtype*)
{
    // Stays 0 when the request is shorter than four bytes, which then gets an empty reply.
    std::uint32_t size = 0;
    if (n >= 4)
        std::memcpy(&size, in, 4);
    *out_size = size;
    // An empty reply, as for 106_Ping, returns here without allocating and leaves *out as the
    // caller set it.
    if (size == 0)
        return qx_success();
    qx_result r = qx_rpc_memory_allocate(out, size);
    if (qx_succeeded(r))
        std::memset(*out, 0, size);
    return r;
}
// The row with a null stub ends the table.
const qx_rpc_stub_descriptor kBareStubs[] = {{1, bare_stub}, {0, nullptr}};

// ---- Plain TCP: {u32 request size, u32 reply size, request}, answered by {u32 size, reply} ----
bool tcp_serve(int fd, std::vector<std::uint8_t>& buffer)
{
    std::uint32_t sizes[2];
    if (!read_all(fd, sizes, sizeof sizes))
        return false;
    // One buffer holds the request and then the reply with its 4-byte size in front. For
    // 11_GetPoolName (request 8, reply 31) it is 35 bytes; for 12_SetPoolName (request 35, reply
    // 4) it is 39, of which 8 are sent back.
    buffer.resize(std::max(sizes[0], sizes[1]) + 4);
    if (!read_all(fd, buffer.data(), sizes[0]))
        return false;
    // Overwrites the start of the request, which has been read in full by now. The reply bytes
    // after the size are whatever the buffer holds, since BM_Tcp checks only the size.
    std::memcpy(buffer.data(), &sizes[1], 4);
    return write_all(fd, buffer.data(), sizes[1] + 4u);
}

// The three servers that the benchmarks talk to, started once per process. The constructor returns
// at the first step that fails, and ok is set only after the last one, so ok being true means that
// all three are up.
struct World {
    std::uint16_t rpc_port = free_port();
    std::uint16_t bare_port = free_port();
    std::uint16_t tcp_port = 0;
    // Handed to InitRPCServer by address as the server context, so it has to live as long as the
    // server; world() never deletes its World.
    vp_service_bodies bodies;
    qx_rpc_server_handle server = nullptr;
    qx_rpc_server_handle bare = nullptr;
    bool ok = false;

    World()
    {
        qx_log_use("none");
        qx_messaging_use(0, 0);
        qx_rpc_use();
        if (qx_failed(qx_init()))
            return;
        // Ping needs no entry here, because its operation calls no body.
        bodies.GetMemberPriority = priority_body;
        bodies.SetPoolName = set_name_body;
        bodies.GetPoolName = get_name_body;
        bodies.GetPoolableVolumes = volumes_body;
        // The count of 0 is harmless: InitRPCServer finds the end of the stub table by its row
        // without a stub.
        if (qx_failed(InitRPCServer(rpc_port, &bodies, volpool_g_service_stubs, 0, &server)) ||
            qx_failed(qx_rpc_enable_mport(VP_RPC_MPORT)))
            return;
        const qx_messaging_address bare_address[] = {{qx_address_type_tcpv4, kLoopback, bare_port},
                                                     {0, 0, 0}};
        if (qx_failed(qx_rpc_server_create(bare_address, kBareMport, nullptr, kBareStubs, &bare)) ||
            qx_failed(qx_rpc_enable_mport(kBareMport)))
            return;
        tcp_port = start_plain_server(tcp_serve);
        if (tcp_port == 0)
            return;
        ok = true;
    }
};

World& world()
{
    // Initialisation of a function's static happens once even when eight benchmark threads arrive
    // together; the others wait until the constructor is done. The object is never deleted, so no
    // destructor runs under the serving threads.
    static World* w = new World; // the runtime's threads serve every run
    return *w;
}

// One operation class: its proxy call and the body sizes it moves.
struct Case {
    const char* name;
    // Both sizes follow the wire format and feed only BM_Tcp and BM_Rpc; BM_Service gets its bytes
    // from the proxy. A handle is 8 bytes, a string 8 plus its bytes with the NUL, and a reply
    // normally starts with a 4-byte result. SetPoolName therefore sends 8 + 8 + 19 = 35 and gets
    // 4; GetPoolName sends 8 and gets 4 + 8 + 19 = 31. If an operation's values change, these must
    // change too, or the ratios compare unequal bodies.
    std::uint32_t request_size;
    std::uint32_t reply_size;
    std::function<qx_result(qx_rpc_parameters*)> call;
};

// The position in this list is the index that main passes to all three benchmark functions, so
// they agree on the case. The list is never changed after it is built, which keeps references to
// its elements valid.
const std::vector<Case>& cases()
{
    static const std::vector<Case> list = {
        {"106_Ping", 0, 0, [](qx_rpc_parameters* c) { return vp_rpc_Ping(c); }},
        {"41_GetMemberPriority", 8, 8,
         [](qx_rpc_parameters* c) {
             std::uint32_t priority = 0;
             // The fake body ignores the handle, so the value 16 only has to travel as 8 bytes.
             return vp_rpc_GetMemberPriority(c, reinterpret_cast<VP_MEMBER_HANDLE>(16), &priority);
         }},
        {"12_SetPoolName", 16 + sizeof kName, 4,
         [](qx_rpc_parameters* c) {
             return vp_rpc_SetPoolName(c, reinterpret_cast<VP_POOL_HANDLE>(16), kName);
         }},
        {"11_GetPoolName", 8, 12 + sizeof kName,
         [](qx_rpc_parameters* c) {
             qx_char* name = nullptr;
             qx_result r = vp_rpc_GetPoolName(c, reinterpret_cast<VP_POOL_HANDLE>(16), &name);
             // Freed inside the call, so the cost of releasing the reply is part of the measured
             // round trip, as it is in BM_Rpc.
             qx_memory_deallocate(name);
             return r;
         }},
        {"59_GetPoolableVolumes_64", 0, static_cast<std::uint32_t>(12 + qx_vp_volume_table_size(kVolumes)),
         [](qx_rpc_parameters* c) {
             QX_VP_VOLUMES_INFO_TABLE* table = nullptr;
             qx_result r = vp_rpc_GetPoolableVolumes(c, &table);
             qx_memory_deallocate(table);
             return r;
         }},
    };
    return list;
}

// Runs once in each benchmark thread. Every caller makes its own context and keeps its own
// samples, so with 8 threads nothing in the loop is shared on the client side except the read-only
// case.
void BM_Service(benchmark::State& state, std::size_t index)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("runtime did not start");
        return;
    }
    const Case& c = cases()[index];
    qx_rpc_parameters* context = nullptr;
    RpcCreateContext(kLoopback, w.rpc_port, VP_SERVICE_RPC_TIMEOUT_MS, &context);
    RoundTripLatencies lat;
    // Room for the samples is taken before the loop, so that growing the storage does not disturb
    // the first 100000 iterations.
    lat.us.reserve(100000);
    for (auto _ : state) {
        auto start = Clock::now();
        qx_result r = c.call(context);
        // The end time is read before add runs, so storing the sample is not in its own
        // measurement. A failed call is recorded too, but the run is then marked as an error and
        // RatioReporter leaves it out.
        lat.add(Clock::now() - start);
        if (qx_failed(r)) {
            state.SkipWithError("service call failed");
            // SkipWithError only marks the run; leaving the loop is up to the benchmark.
            break;
        }
    }
    lat.report(state);
    RpcCloseContext(context);
}

void BM_Rpc(benchmark::State& state, std::size_t index)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("runtime did not start");
        return;
    }
    const Case& c = cases()[index];
    qx_messaging_address address{qx_address_type_tcpv4, kLoopback, w.bare_port};
    qx_rpc_parameters* params = nullptr;
    qx_time timeout{};
    qx_time_setSeconds(&timeout, 30);
    qx_rpc_params_create(&address, kBareMport, 0, &params, &timeout);
    // The request must have room for the reply size that bare_stub reads, so 106_Ping sends 4
    // bytes here instead of 0. The other requests keep their size or, when empty, also grow to 4.
    const std::uint32_t size = std::max<std::uint32_t>(c.request_size, 4);
    RoundTripLatencies lat;
    lat.us.reserve(100000);
    for (auto _ : state) {
        // The clock covers allocating and filling the request and freeing both buffers, not only
        // the call itself.
        auto start = Clock::now();
        void* input = nullptr;
        qx_rpc_memory_allocate(&input, size);
        std::memset(input, 0, size);
        std::memcpy(input, &c.reply_size, 4);
        void* out = nullptr;
        std::uint32_t out_size = 0;
        qx_result r = qx_rpc_call(params, 1, nullptr, 2, input, size, nullptr, 0, 0, &out, &out_size, nullptr,
                                  nullptr, 0);
        qx_rpc_memory_deallocate(out);
        qx_rpc_memory_deallocate(input);
        lat.add(Clock::now() - start);
        if (qx_failed(r)) {
            state.SkipWithError("rpc call failed");
            break;
        }
    }
    lat.report(state);
    qx_rpc_params_destroy(params);
}

void BM_Tcp(benchmark::State& state, std::size_t index)
{
    World& w = world();
    const Case& c = cases()[index];
    TcpConnection connection = TcpConnection::connect_to(w.tcp_port);
    if (!connection.valid()) {
        state.SkipWithError("connect failed");
        return;
    }
    // Turns off the delay that TCP may add to small writes while it waits for an acknowledgement,
    // which would otherwise distort the baseline.
    connection.set_no_delay();
    const int fd = connection.fd();
    // The first 8 bytes are the header and are overwritten below; the filler remains as the body.
    // The reply buffer has at least one byte, so its data pointer is usable even for 106_Ping,
    // whose reply is empty.
    std::vector<std::uint8_t> request(8 + c.request_size, 0x5A),
        reply(std::max<std::uint32_t>(c.reply_size, 1));
    std::memcpy(request.data(), &c.request_size, 4);
    std::memcpy(request.data() + 4, &c.reply_size, 4);
    RoundTripLatencies lat;
    lat.us.reserve(100000);
    for (auto _ : state) {
        std::uint32_t got = 0;
        auto start = Clock::now();
        // The order of the chain matters: the size is compared with the expected one before the
        // body is read, because reply has room only for that many bytes.
        bool ok = write_all(fd, request.data(), request.size()) && read_all(fd, &got, 4) &&
                  got == c.reply_size && read_all(fd, reply.data(), got);
        lat.add(Clock::now() - start);
        if (!ok) {
            state.SkipWithError("tcp round trip failed");
            break;
        }
    }
    lat.report(state);
}

// Prints each run as the console reporter does and also keeps its percentiles. The ratios need all
// three kinds of a case, so print_ratios is called after the last run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // A counter that is absent reads as 0, and print_ratios drops a case whose TCP or bare
            // p50 is not positive, so it never divides by zero.
            auto counter = [&](const char* key) {
                auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            // Runs with the same full name, as with repetitions, replace one another, and the last
            // one stays.
            entries_[run.benchmark_name()] = {counter("p50_us"), counter("p99_us")};
        }
    }
    void print_ratios() const
    {
        std::printf("\nService RPC against plain TCP and against a bare runtime call of the same sizes\n");
        std::printf("(p50 ratios, lower is better)\n%-48s %12s %12s %12s\n", "case", "service/tcp",
                    "bare/tcp", "service/bare");
        for (const auto& [name, service] : entries_) {
            if (name.rfind("Service/", 0) != 0)
                continue;
            // "Service/" is 8 characters long. What follows includes the thread count, so a run
            // with 8 callers is matched only with the TCP and bare runs with 8 callers.
            auto tcp = entries_.find("Tcp/" + name.substr(8));
            auto bare = entries_.find("Rpc/" + name.substr(8));
            // A partner is missing when its run failed or was filtered out on the command line;
            // the case then gets no row.
            if (tcp == entries_.end() || bare == entries_.end() || tcp->second.first <= 0 ||
                bare->second.first <= 0)
                continue;
            // The first column is the product of the other two. With p50 values of 60 for service,
            // 20 for TCP and 40 for bare, the row reads 3.00, 2.00 and 1.50.
            std::printf("%-48s %12.2f %12.2f %12.2f\n", name.substr(8).c_str(),
                        service.first / tcp->second.first, bare->second.first / tcp->second.first,
                        service.first / bare->second.first);
        }
    }

  private:
    // Full benchmark name to p50 and p99 in microseconds. The map is ordered by text, so rows come
    // out in that order and not by operation number: 106_Ping comes before 11_GetPoolName.
    std::map<std::string, std::pair<double, double>> entries_;
};

} // namespace

int main(int argc, char** argv)
{
    for (std::size_t k = 0; k < cases().size(); ++k) {
        for (const char* kind : {"Tcp", "Rpc", "Service"}) {
            // The part before the slash is what print_ratios searches for, so renaming a kind
            // means changing the strings there and the first-letter choice below as well.
            auto* b = benchmark::RegisterBenchmark((std::string(kind) + "/" + cases()[k].name).c_str(),
                                                   kind[0] == 'T'   ? BM_Tcp
                                                   : kind[0] == 'R' ? BM_Rpc
                                                                    : BM_Service,
                                                   k);
            // Registers two runs, with 1 and with 8 threads. Wall-clock time is used because a
            // caller spends much of a round trip waiting, which CPU time would not count.
            b->Threads(1)->Threads(8)->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    // _Exit does not flush the standard streams, so without this the ratios could be lost when the
    // output goes to a pipe or a file.
    std::fflush(stdout);
    std::_Exit(0); // the runtime's threads are still serving
}
