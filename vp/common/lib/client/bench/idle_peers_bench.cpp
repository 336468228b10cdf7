// Idle peers on the Unix sockets of a served pool: a mount request (the
// pool mounted again in place over kova's control socket) and a listing (the
// pool's and members' figures through the service, which asks kova by a
// kernel call, a placeholder-disk count from kovabd, and the pool's root
// read through the mount), timed alone and with 100 idle root connections
// held open on each of kova_mount.sock, talvek_fs.lpc and talvek_kovabd.lpc
// (each one opened again as soon as a server closes it), interleaved in the
// same run. The figure is the ratio "with idle peers / without"; about 1
// means idle peers cost the callers nothing. Run as root: it mounts.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/unix_request.h"
#include "served_pool.h"
#include "vp_bd/vp_bd_lpc.h"

namespace {

using talvek::vplib::client::served::ServedPool;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kIdlePerSocket = 100;

// Keeps `kIdlePerSocket` connections open on each node, sending nothing; a
// connection a server closes is opened again at once.
class IdleCrowd {
  public:
    explicit IdleCrowd(std::vector<std::string> nodes) : nodes_(std::move(nodes))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~IdleCrowd()
    {
        stop_ = true;
        thread_.join();
    }
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;
    long reopened() const { return reopened_.load(); }

  private:
    void run()
    {
        std::vector<talvek::UnixConnection> crowd(nodes_.size() * kIdlePerSocket);
        while (!stop_) {
            std::vector<pollfd> waits;
            for (std::size_t i = 0; i < crowd.size(); ++i) {
                if (!crowd[i]) {
                    (void)crowd[i].connect(nodes_[i / kIdlePerSocket], talvek::UnixClock::now() + 1s);
                    ++reopened_;
                }
                waits.push_back({crowd[i].fd(), POLLIN, 0});
            }
            poll(waits.data(), waits.size(), 50);
            for (std::size_t i = 0; i < crowd.size(); ++i)
                if (waits[i].revents != 0)
                    crowd[i].close(); // the server gave up on it
        }
    }

    std::vector<std::string> nodes_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

class Operations {
  public:
    explicit Operations(ServedPool& served) : served_(served) {}

    // One mount request over the control socket: the served pool mounted
    // again in place (a remount), answered once kova has made it.
    bool mount()
    {
        vpcore_pool_outline outline;
        outline.name = "Pool";
        if (!VP::svc_GetPoolGUID(served_.pool(), &outline.pool_guid)) {
            failure = "no pool GUID";
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            vpcore_member_outline member;
            if (!VP::svc_GetVolumeGUID(served_.member(i), &member.guid)) {
                failure = "no member GUID";
                return false;
            }
            member.mount_path = served_.member_path(i);
            member.priority = static_cast<std::uint32_t>(i + 1);
            outline.members.push_back(member);
        }
        kova_mount_request request;
        std::uint32_t error = 9999;
        if (qx_failed(talvek::kova::testing::pool_request(outline, served_.point(), "members",
                                                          KOVA_MOUNT_OPERATION_REMOUNT, &request)) ||
            qx_failed(talvek::kova::testing::send_request(request, &error)) || error != 0) {
            failure = "kova refused the remount: " + std::to_string(error);
            return false;
        }
        return true;
    }

    // What a pool listing asks: the pool's and its members' figures (kova's
    // kernel call inside the service), kovabd's disk count, the root's names.
    bool list()
    {
        unsigned long long total = 0, used = 0;
        unsigned status = 0;
        if (!VP::svc_GetPoolStats(served_.pool(), &total, &used, &status)) {
            failure = "no pool figures";
            return false;
        }
        for (int i = 0; i < 2; ++i)
            if (!VP::svc_GetVolumeStats(served_.member(i), &total, &used, &status)) {
                failure = "no member figures";
                return false;
            }
        std::uint32_t count = 0;
        if (qx_result r = qx_lpc_vp_bd_get_device_count(&count); qx_failed(r)) {
            failure = "no disk count from kovabd: " + std::to_string(static_cast<std::uint32_t>(r));
            return false;
        }
        DIR* folder = opendir(served_.point().c_str());
        if (folder == nullptr) {
            failure = "the pool's root could not be listed";
            return false;
        }
        while (readdir(folder) != nullptr) {
        }
        closedir(folder);
        return true;
    }

    // What failed last.
    std::string failure;

  private:
    ServedPool& served_;
};

// Seconds of `rounds` mounts and listings.
double timed(Operations& operations, int rounds, bool* ok)
{
    const auto start = Clock::now();
    for (int i = 0; i < rounds && *ok; ++i)
        *ok = operations.mount() && operations.list();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Argument: rounds of each half in one pass; the two halves alternate for
// four passes, so a change of the machine's load meets both.
void BM_MountAndListWithIdlePeers(benchmark::State& state)
{
    ServedPool served;
    if (!served.error().empty()) {
        state.SkipWithError(served.error().c_str());
        return;
    }
    Operations operations(served);
    if (qx_failed(qx_lpc_vp_bd_client_init())) {
        state.SkipWithError("kovabd's client could not be set up");
        return;
    }
    const std::vector<std::string> nodes = {talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME),
                                            talvek::path_of(talvek::PathKind::Run, "talvek_fs.lpc"),
                                            talvek::path_of(talvek::PathKind::Run, "talvek_kovabd.lpc")};
    const int rounds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        bool ok = true;
        double alone = 0;
        double crowded = 0;
        long reopened = 0;
        for (int pass = 0; pass < 4 && ok; ++pass) {
            alone += timed(operations, rounds, &ok);
            IdleCrowd crowd(nodes);
            // Let the crowd fill every waiting room first.
            std::this_thread::sleep_for(300ms);
            crowded += timed(operations, rounds, &ok);
            reopened += crowd.reopened();
        }
        if (!ok) {
            state.SkipWithError(operations.failure.c_str());
            return;
        }
        const double calls = 4.0 * rounds;
        state.counters["alone_ms"] = 1000 * alone / calls;
        state.counters["idle_peers_ms"] = 1000 * crowded / calls;
        state.counters["vs_alone"] = crowded / alone;
        state.counters["idle_connects"] = static_cast<double>(reopened);
    }
}
BENCHMARK(BM_MountAndListWithIdlePeers)
    ->ArgNames({"rounds"})
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
