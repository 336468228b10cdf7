// Moves between the two tmpfs members of a served pool through
// VP::svc_MoveFileToAnotherVolumeInPool, against VP::MoveFilePreservingPathAttributes
// of the same files without the service (moving them back), in the same
// run: 10,000 files of
// 4 KiB (moves per second, and the ratio) and 100 moves of 16 MiB files (the
// ratio; the target is within 1.2x). Run as root: it mounts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "served_pool.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_pool_items.h"

namespace {

using talvek::vplib::client::served::ServedPool;
using Clock = std::chrono::steady_clock;

// Service calls of one file move: both members' mount points and the
// pool's for each mapping (4), the lock, the pool's mount point and GUID
// and the revalidation (3), the event and the unlock.
constexpr double kServiceCallsPerMove = 10;

void make_files(const std::string& folder, int count, std::size_t size)
{
    std::filesystem::create_directories(folder);
    const std::string data(size, 'x');
    for (int i = 0; i < count; ++i)
        std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary) << data;
}

// Moves `count` files of `size` bytes from member 1 to member 2 through the
// service and back with the file helper alone, `rounds` times (the two
// interleaved, so a change of the machine's load meets both). Seconds of
// each.
std::pair<double, double> run(ServedPool& served, int count, std::size_t size, int rounds)
{
    make_files(served.member_path(0) + "/bench", count, size);
    std::filesystem::create_directories(served.member_path(1) + "/bench");
    const wxString pool_folder = wxString::FromUTF8(served.point() + "/bench");
    double service = 0;
    double helper = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            unsigned result = 0;
            const wxString path = pool_folder + "/f" + std::to_string(i);
            if (!VP::svc_MoveFileToAnotherVolumeInPool(path, served.pool(), served.member(0),
                                                       served.member(1), 0, result, nullptr, nullptr))
                return {-1, -1};
        }
        service += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const std::string name = "/bench/f" + std::to_string(i);
            if (qx_failed(VP::MoveFilePreservingPathAttributes(
                    wxString::FromUTF8(served.member_path(1) + name),
                    wxString::FromUTF8(served.member_path(0) + name), pool_folder, 0, nullptr, nullptr)))
                return {-1, -1};
        }
        helper += std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::filesystem::remove_all(served.member_path(0) + "/bench");
    std::filesystem::remove_all(served.member_path(1) + "/bench");
    return {service, helper};
}

void report(benchmark::State& state, std::pair<double, double> seconds, double moves)
{
    if (seconds.first < 0) {
        state.SkipWithError("a move failed");
        return;
    }
    state.counters["moves_per_s"] = moves / seconds.first;
    state.counters["helper_moves_per_s"] = moves / seconds.second;
    state.counters["vs_helper"] = seconds.first / seconds.second;
    state.counters["service_calls_per_move"] = kServiceCallsPerMove;
}

// Arguments: files, bytes each, rounds.
void BM_Moves(benchmark::State& state)
{
    ServedPool served(512);
    if (!served.error().empty()) {
        state.SkipWithError(served.error().c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const int rounds = static_cast<int>(state.range(2));
    for (auto _ : state)
        report(state, run(served, count, static_cast<std::size_t>(state.range(1)), rounds),
               static_cast<double>(count) * rounds);
}
BENCHMARK(BM_Moves)
    ->ArgNames({"files", "bytes", "rounds"})
    ->Args({10000, 4096, 1})
    ->Args({10, 16 << 20, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
