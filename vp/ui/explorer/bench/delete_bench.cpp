// Delete of 10,000 files in 100 folders, each folder spread over the three
// members of a pool mounted by the real talvekd and kova: the explorer's
// worker (headless) against `rm -r` of the same trees on the members, in
// the same run. "calls_per_file" counts the service calls (RPC) the worker
// made per file, folders and the run's own start included. Needs root; the
// members and the pool are mounted in the bench's own mount namespace.
// VPUI_BENCH_FILES changes the number of files.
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
#include "private/delete_thread.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"

namespace {

namespace fs = std::filesystem;

using vpui_bench::FileCount;
using vpui_bench::g_ended;
using EndingDeleteThread = vpui_bench::Ending<VP_UI::DeleteThread>;

struct Pool : vpui_bench::BenchPool {
    Pool() : BenchPool("delete", "size=256m,nr_inodes=0") {}

    // The trees again: folder d on every member, its files dealt out in turn.
    void Reset()
    {
        const std::string content(1024, 'x');
        const long per = FileCount() / 100;
        for (int d = 0; d < 100; ++d) {
            for (const std::string& v : volumes)
                fs::create_directories(v + "/d" + std::to_string(d));
            for (long f = 0; f < per; ++f)
                std::ofstream(volumes[f % 3] + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                              std::ios::binary)
                    << content;
        }
        for (int d = 0; d < 100; ++d)
            VP::svc_RevalidateFileInDriver(Folder(d), pool, false);
    }
    bool Gone() const
    {
        for (const std::string& v : volumes)
            if (fs::exists(v + "/d0") || fs::exists(v + "/d99"))
                return false;
        return true;
    }
};

Pool& ThePool()
{
    static wxInitializer wx;
    static Pool pool;
    return pool;
}

void Report(benchmark::State& state, long files)
{
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RmR(benchmark::State& state)
{
    Pool& pool = ThePool();
    if (!pool.ok) {
        state.SkipWithError("the pool could not be mounted (root, talvekd and kova needed)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        pool.Reset();
        state.ResumeTiming();
        for (const std::string& v : pool.volumes)
            if (std::system(("rm -r " + v + "/d*").c_str()) != 0)
                state.SkipWithError("rm failed");
        state.PauseTiming();
        if (!pool.Gone())
            state.SkipWithError("the trees stayed");
        state.ResumeTiming();
    }
    Report(state, FileCount() / 100 * 100);
}

void BM_DeleteThread(benchmark::State& state)
{
    Pool& pool = ThePool();
    if (!pool.ok) {
        state.SkipWithError("the pool could not be mounted (root, talvekd and kova needed)");
        return;
    }
    wxArrayString selected;
    for (int d = 0; d < 100; ++d)
        selected.Add(pool.Folder(d));
    long calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pool.Reset();
        g_ended = false;
        auto* worker =
            new EndingDeleteThread(selected, pool.pool, {pool.members.begin(), pool.members.end()});
        const long before = g_calls.load();
        state.ResumeTiming();
        if (worker->Create() != wxTHREAD_NO_ERROR || worker->Run() != wxTHREAD_NO_ERROR) {
            state.SkipWithError("the worker did not run");
            return;
        }
        while (!g_ended.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls = g_calls.load() - before;
        state.PauseTiming();
        if (!pool.Gone())
            state.SkipWithError("the trees stayed");
        state.ResumeTiming();
    }
    const long files = FileCount() / 100 * 100;
    state.counters["calls_per_file"] = static_cast<double>(calls) / static_cast<double>(files);
    Report(state, files);
}

BENCHMARK(BM_RmR)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DeleteThread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
