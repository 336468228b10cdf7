// Move To of 10,000 files of 4 KiB in 100 folders, lying on two members of a
// pool mounted by the real talvekd and kova, to its third member: the
// explorer's worker (headless) against the client API's move called in a
// plain loop on the same files, taken in turns in the same run; "ratio" is
// the worker's best time over the loop's. The "calls_per_file" counters
// count the service calls (RPC) each made per file. Needs root; the members and the
// pool are mounted in the bench's own mount namespace. VPUI_BENCH_FILES
// changes the number of files.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "bench_pool.h"
#include "private/move_to_thread.h"
#include "thread_count.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"

namespace {

namespace fs = std::filesystem;

using vpui_bench::FileCount;
using vpui_bench::g_ended;
using EndingMoveToThread = vpui_bench::Ending<VP_UI::MoveToThread>;

struct Pool : vpui_bench::BenchPool {
    Pool() : BenchPool("move", "size=512m,nr_inodes=0") {}

    // The files back on the first two members, half each; none on the third.
    void Reset()
    {
        for (const std::string& v : volumes)
            for (const auto& entry : fs::directory_iterator(v))
                fs::remove_all(entry.path());
        const std::string content(4096, 'x');
        const long per = FileCount() / 100;
        for (int d = 0; d < 100; ++d) {
            const std::string folder = volumes[d % 2] + "/d" + std::to_string(d);
            fs::create_directories(folder);
            for (long f = 0; f < per; ++f)
                std::ofstream(folder + "/f" + std::to_string(f), std::ios::binary) << content;
        }
        // The pool looks at its members again.
        for (int d = 0; d < 100; ++d)
            VP::svc_RevalidateFileInDriver(Folder(d), pool, false);
    }
};

Pool& ThePool()
{
    static wxInitializer wx;
    static Pool pool;
    return pool;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The client API's move called in a plain loop on every file; its seconds,
// or a negative figure when a move failed.
double PlainServiceMoveLoop(Pool& pool, long& calls)
{
    const long per = FileCount() / 100;
    const long before = g_calls.load();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int d = 0; d < 100; ++d)
        for (long f = 0; f < per; ++f) {
            unsigned result = 0;
            ok = VP::svc_MoveFileToAnotherVolumeInPool(
                     pool.Folder(d) + "/f" + std::to_string(f), pool.pool, pool.members[d % 2],
                     pool.members[2], VP::COPY_FILE_OVERWRITE | VP::COPY_FILE_KEEP_ATTRIBUTES, result,
                     nullptr, nullptr) &&
                 ok;
        }
    const double seconds = Seconds(start);
    calls = g_calls.load() - before;
    return ok ? seconds : -1;
}

// The explorer's worker moving the 100 folders; its seconds, or a negative
// figure when it did not run or left the files where they were.
double MoveToWorker(Pool& pool, long& calls)
{
    wxArrayString selected;
    for (int d = 0; d < 100; ++d)
        selected.Add(pool.Folder(d));
    g_ended = false;
    auto* worker = new EndingMoveToThread(selected, pool.members[2], pool.pool,
                                          {pool.members.begin(), pool.members.end()});
    const long before = g_calls.load();
    const auto start = std::chrono::steady_clock::now();
    if (worker->Create() != wxTHREAD_NO_ERROR || worker->Run() != wxTHREAD_NO_ERROR)
        return -1;
    while (!g_ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = Seconds(start);
    calls = g_calls.load() - before;
    if (fs::exists(pool.volumes[0] + "/d0/f0") || !fs::exists(pool.volumes[2] + "/d0/f0"))
        return -1;
    return seconds;
}

// Both in turns, so that a change in the machine's load between them does
// not count as a difference; the best time of each and their ratio.
void BM_MoveTo(benchmark::State& state)
{
    Pool& pool = ThePool();
    if (!pool.ok) {
        state.SkipWithError("the pool could not be mounted (root, talvekd and kova needed)");
        return;
    }
    // The workers leave wx's exit path before the next run or the end.
    std::thread([] {}).join();
    const std::size_t threads = talvek::testing::ThreadCount();
    double plain = 1e300, worker = 1e300;
    long plainCalls = 0, workerCalls = 0;
    for (auto _ : state) {
        pool.Reset();
        const double p = PlainServiceMoveLoop(pool, plainCalls);
        pool.Reset();
        const double w = MoveToWorker(pool, workerCalls);
        if (p < 0 || w < 0 || !talvek::testing::WaitUntilThreadsAtMost(threads)) {
            state.SkipWithError("a move failed or the worker did not run to its end");
            return;
        }
        plain = std::min(plain, p);
        worker = std::min(worker, w);
    }
    const double files = static_cast<double>(FileCount() / 100 * 100);
    state.counters["plain_s"] = plain;
    state.counters["worker_s"] = worker;
    state.counters["ratio"] = worker / plain;
    state.counters["plain_calls_per_file"] = static_cast<double>(plainCalls) / files;
    state.counters["worker_calls_per_file"] = static_cast<double>(workerCalls) / files;
}

BENCHMARK(BM_MoveTo)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

} // namespace
