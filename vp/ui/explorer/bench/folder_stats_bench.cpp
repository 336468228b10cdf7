// The folder statistics of 200,000 folders (100,000 on each of two member
// copies, two files each): the dialog's walks (one thread per member, one
// report per folder added up on the event loop's thread) against the file
// helpers' GetFolderStats of the same copies, one thread per copy, in the
// same run. VPUI_BENCH_FOLDERS changes the number of folders per member.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>

#include "private/folder_stats_gathering.h"
#include "thread_count.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"

namespace {

namespace fs = std::filesystem;

long FolderCount()
{
    const char* text = std::getenv("VPUI_BENCH_FOLDERS");
    return text != nullptr ? std::max(100L, std::atol(text)) : 100000L;
}

struct Copies {
    Copies()
    {
        char pattern[] = "/dev/shm/vpui-stats-bench-XXXXXX"; // memory, as the members of the tests
        root = mkdtemp(pattern);
        const long folders = FolderCount();
        for (const char* member : {"m1", "m2"}) {
            roots.push_back(root + "/" + member);
            for (long i = 0; i < folders; ++i) {
                const std::string folder = roots.back() + "/top/a" + std::to_string(i / 1000) + "/b" +
                                           std::to_string(i / 100) + "/c" + std::to_string(i);
                fs::create_directories(folder);
                for (int f = 0; f < 2; ++f)
                    std::ofstream(folder + "/f" + std::to_string(f)) << "0123456789";
            }
        }
    }
    ~Copies() { fs::remove_all(root); }
    std::string root;
    std::vector<std::string> roots;
};

Copies& TheCopies()
{
    static wxInitializer wx;
    static Copies copies;
    return copies;
}

void Report(benchmark::State& state, std::uint64_t folders)
{
    state.counters["folders"] = static_cast<double>(folders);
    state.counters["folders_per_s"] =
        benchmark::Counter(static_cast<double>(folders), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GetFolderStats(benchmark::State& state)
{
    Copies& copies = TheCopies();
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::vector<qx_ui64> folders(copies.roots.size(), 0);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies.roots.size(); ++i)
            threads.emplace_back([&, i] {
                qx_ui64 files = 0, bytes = 0;
                VP::GetFolderStats(VP::PathFromBytes(copies.roots[i] + "/top"), &files, &folders[i], &bytes,
                                   nullptr, nullptr);
            });
        for (std::thread& thread : threads)
            thread.join();
        total = 0;
        for (qx_ui64 f : folders)
            total += f;
    }
    Report(state, total);
}

void BM_FolderStatsWalks(benchmark::State& state)
{
    Copies& copies = TheCopies();
    std::thread([] {}).join();
    const std::size_t threads = talvek::testing::ThreadCount();
    std::uint64_t total = 0;
    for (auto _ : state) {
        VP_UI::FolderStatsGathering gathering{nullptr};
        for (std::size_t i = 0; i < copies.roots.size(); ++i)
            gathering.Add(reinterpret_cast<void*>(i + 1), copies.roots[i], "top");
        if (!gathering.Start()) {
            state.SkipWithError("the walks did not start");
            return;
        }
        // Until the final figures are in: every walk ended, every report added.
        wxAppConsole* app = wxAppConsole::GetInstance();
        while (gathering.Running() || app->HasPendingEvents()) {
            if (!app->HasPendingEvents())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            app->ProcessPendingEvents();
        }
        total = 0;
        for (std::size_t i = 0; i < copies.roots.size(); ++i)
            total += gathering.CountsOf(reinterpret_cast<void*>(i + 1)).folders;
    }
    // The detached walks still run wx's exit path after they reported their
    // end; wx must not be shut down under them.
    talvek::testing::WaitUntilThreadsAtMost(threads);
    if (total != static_cast<std::uint64_t>(FolderCount() + FolderCount() / 100 + FolderCount() / 1000) * 2)
        state.SkipWithError("the figures do not add up");
    Report(state, total);
}

BENCHMARK(BM_GetFolderStats)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FolderStatsWalks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
