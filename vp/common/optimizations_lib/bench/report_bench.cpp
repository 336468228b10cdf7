// The analysis report of many scheduled files against the same walk of the
// index writing the same lines with fprintf, in the same run (`vs_stdio`). VPOPT_BENCH_FILES scales
// the index (default 1,000,000 files in 10,000 folders).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine_fixture.h"
#include "platform/paths.h"
#include "vpopt/vpopt_pool_image.h"
#include "vpopt/vpopt_reports.h"

namespace {

using namespace vpopt_test;
using Clock = std::chrono::steady_clock;

// Stands in for the optimization thread. TestDestroy answers false, so code that asks it is not
// told to stop, and the per-file notice does nothing and adds no cost to the measured time.
class QuietThread : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override {}
};

// The image is built with a pointer to `thread` and a reference to `service`. As it is declared
// after both, it is built after them and destroyed before them.
struct Pool {
    Members members;
    FakeService service;
    QuietThread thread;
    std::unique_ptr<VP_OPT::PoolImage> image;
    std::size_t files = 0;

    Pool()
    {
        const char* env = std::getenv("VPOPT_BENCH_FILES");
        files = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
        // At least one folder, since the loop below divides by this count: 50 files give 1 folder,
        // 1,000,000 give 10,000.
        std::size_t folders = files / 100 == 0 ? 1 : files / 100;
        members.Add(service, 2);
        std::filesystem::create_directories(
            std::filesystem::path(talvek::path_of(talvek::PathKind::Support)).parent_path());
        image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
        VP_OPT::PoolContents& contents = *image->Contents;
        // Rows straight into the index: the report reads rows, not members.
        VP_MEMBER_HANDLE from = FakeService::HandleOf(0);
        VP_MEMBER_HANDLE to = FakeService::HandleOf(1);
        std::uint64_t id = 0;
        for (std::size_t d = 0; d < folders; ++d) {
            // Folder ids start at 2 under parent 1, and the files name the same d + 2 as their
            // parent. File ids run on from 0 across folders, so the scheduling loop can count
            // straight through them.
            contents.InsertDir(Cat("folder", d), d + 2, 1);
            for (std::size_t f = 0; f < files / folders; ++f)
                contents.InsertFile(Cat("file", f, ".dat"), 4096, 1'600'000'000, from, id++, d + 2, 0);
        }
        // Integer division drops a remainder, so the count is corrected to the rows inserted:
        // 1,999 asked gives 19 folders of 105 files, 1,995 in all.
        files = id;
        for (std::uint64_t i = 0; i < id; ++i)
            contents.MoveFileToMember(i, 4096, to, 1, nullptr, nullptr);
    }
};

void BM_AnalysisReport(benchmark::State& state)
{
    // Static, so the index is built once, ahead of the timed loop, and kept if the library calls
    // this function again.
    static Pool pool;
    VP_OPT::PoolContents& contents = *pool.image->Contents;
    double report_total = 0;
    double stdio_total = 0;
    for (auto _ : state) {
        wxString path;
        auto start = Clock::now();
        VP_OPT::MakeAnalysisReport(*pool.image, pool.files, 0, path, &pool.thread);
        double report = std::chrono::duration<double>(Clock::now() - start).count();
        if (path.empty())
            state.SkipWithError("no report");

        // The same walk and lines with plain fprintf: no escaping, no
        // cancel checks, no progress.
        std::string plain = std::string(path.ToUTF8()) + ".plain";
        start = Clock::now();
        std::FILE* file = std::fopen(plain.c_str(), "w");
        VP_OPT::PoolContents::FileEntry entry;
        for (auto r = contents.GetFirstScheduledFile(entry); r == VP_OPT::OPT_SUCCESS;
             r = contents.GetNextScheduledFile(entry))
            std::fprintf(file, "o %s\n  [ From <%s> to <%s> ]\n", contents.GetFileFullPath(entry).c_str(),
                         pool.image->Members[0].Name.c_str(), pool.image->Members[1].Name.c_str());
        // Closing within the timed span makes the last buffered writes count.
        std::fclose(file);
        double stdio = std::chrono::duration<double>(Clock::now() - start).count();
        std::filesystem::remove(plain);
        std::filesystem::remove(std::string(path.ToUTF8()));

        state.SetIterationTime(report);
        report_total += report;
        stdio_total += stdio;
    }
    state.counters["files"] = static_cast<double>(pool.files);
    state.counters["stdio_s"] = stdio_total / static_cast<double>(state.iterations());
    // A ratio of the totals over the iterations: below 1 the report was the faster one.
    state.counters["vs_stdio"] = report_total / stdio_total;
}
BENCHMARK(BM_AnalysisReport)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
