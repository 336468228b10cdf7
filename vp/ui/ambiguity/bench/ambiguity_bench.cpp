// The ambiguity analysis of three tmpfs members holding 100,000 files in
// 10,000 folders, half of the folders (with their files) on two members and
// half on one, against listing the same trees with the same folder listing
// in the same run ("vs_listing"). "WhileRunning" runs the analysis on its
// worker while the console event loop handles a posted event every
// millisecond ("event_ms_max": the longest wait of one), then asks it to
// stop ("stop_ms": until the worker is gone). Needs root (tmpfs mounts).
#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "memory_ambiguity_service.h"
#include "private_mounts.h"
#include "thread_count.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/ambiguity/ambiguity_analyses.h"

namespace {

using namespace VP_UI;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 10000;
constexpr int kFilesPerFolder = 10;

struct Members {
    Members()
    {
        ok = talvek::testing::enter_private_mount_namespace();
        char pattern[] = "/tmp/vpui-ambiguity-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        for (int m = 0; m < 3; ++m) {
            const std::string root = base + "/m" + std::to_string(m);
            std::filesystem::create_directories(root);
            ok = ok && ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,nr_inodes=0") == 0;
            roots.push_back(VP::PathFromBytes(root));
            names.push_back(wxString::Format("m%d", m));
        }
        // 100 top folders of 100 folders each; folder k on member k % 3 and,
        // for even k, also on the next member.
        for (int k = 0; ok && k < kFolders; ++k) {
            const std::string folder = "/t" + std::to_string(k / 100) + "/f" + std::to_string(k % 100);
            for (int m : {k % 3, (k + 1) % 3}) {
                if (m != k % 3 && k % 2 != 0)
                    continue;
                const std::string path = VP::BytesFromPath(roots[m]) + folder;
                std::filesystem::create_directories(path);
                for (int f = 0; f < kFilesPerFolder; ++f)
                    std::ofstream(path + "/file" + std::to_string(f)) << "x";
            }
        }
    }
    ~Members()
    {
        for (const wxString& root : roots)
            ::umount2(VP::BytesFromPath(root).c_str(), MNT_DETACH);
        std::filesystem::remove_all(base);
    }

    bool ok = false;
    std::string base;
    wxArrayString names, roots;
};

// The members, made once; a run without them is reported as an error.
Members& TheMembers(benchmark::State& state)
{
    static Members members;
    if (!members.ok)
        state.SkipWithError("needs root for tmpfs mounts");
    return members;
}

std::size_t ListTree(const wxString& folder)
{
    VP::NativeDir dir(folder);
    VP::NativeDirBase::FileAttributes entry;
    std::size_t count = 0;
    for (int answer = dir.GetFirstFile(
             entry, VP::NativeDirBase::FILTER_FILES | VP::NativeDirBase::FILTER_FOLDERS |
                        VP::NativeDirBase::FILTER_HIDDEN | VP::NativeDirBase::FILTER_SKIP_EXCLUDED);
         answer == VP::NativeDirBase::ENTRY; answer = dir.GetNextFile(entry)) {
        ++count;
        if (entry.IsDirectory)
            count += ListTree(folder + "/" + entry.Name);
    }
    return count;
}

double g_listingSeconds = 0;

void Listing(benchmark::State& state)
{
    Members& members = TheMembers(state);
    std::size_t entries = 0;
    const auto start = Clock::now();
    for (auto _ : state)
        for (const wxString& root : members.roots)
            entries = ListTree(root);
    g_listingSeconds = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
    state.counters["entries_last_member"] = static_cast<double>(entries);
}
BENCHMARK(Listing)->Unit(benchmark::kMillisecond)->Iterations(3);

void Analysis(benchmark::State& state)
{
    Members& members = TheMembers(state);
    std::size_t found = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        AmbiguityFindings findings;
        GetAmbiguitiesForPaths(members.names, members.roots, findings, nullptr);
        found = findings.ambiguities.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
    state.counters["ambiguities"] = static_cast<double>(found);
    if (g_listingSeconds > 0)
        state.counters["vs_listing"] = seconds / g_listingSeconds;
}
BENCHMARK(Analysis)->Unit(benchmark::kMillisecond)->Iterations(3);

void WhileRunning(benchmark::State& state)
{
    Members& members = TheMembers(state);
    void* const pool = reinterpret_cast<void*>(0x10);
    double longest = 0, stop = 0;
    for (auto _ : state) {
        testing::MemoryAmbiguityService service;
        service.Add(pool, {"P", members.names, members.roots, 3, 0, {}});
        wxEvtHandler window;
        Clock::time_point posted;
        bool handled = false;
        window.Bind(wxEVT_THREAD, [&](wxThreadEvent&) {
            longest =
                std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            handled = true;
        });
        AmbiguityAnalyses analyses(window, service);
        analyses.Start(pool);
        // Events while the worker walks, for a while.
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until && analyses.IsInProgress(pool)) {
            handled = false;
            posted = Clock::now();
            wxQueueEvent(&window, new wxThreadEvent());
            while (!handled)
                wxAppConsole::GetInstance()->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto asked = Clock::now();
        analyses.Stop(pool);
        analyses.WaitForAll();
        stop = std::max(stop, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    state.counters["event_ms_max"] = longest;
    state.counters["stop_ms"] = stop;
}
BENCHMARK(WhileRunning)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    wxInitializer wx;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The detached workers finish wx's own exit path before wx goes.
    talvek::testing::WaitUntilThreadsAtMost(1);
    return 0;
}
