// Time per file of each policy on pools of 100,000 and 1,000,000
// files (3 and 8 members, 20 file types), reported as the 1M/100k ratio of
// the same run: a flat policy stays near 1. VPOPT_BENCH_FILES scales the
// large pool (the small one is a tenth of it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "vpopt/vpopt_policies.h"

namespace {

using namespace vpopt_test;
using Clock = std::chrono::steady_clock;

class CountingThread : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override { ++items; }
    long items = 0;
};

const char* const kTypes[20] = {"mov", "mp4", "mp3", "jpg", "png", "gif", "doc", "pdf", "txt", "zip",
                                "iso", "dmg", "wav", "avi", "mkv", "tif", "raw", "psd", "xls", "ppt"};

// A pool on tmpfs members: 100 files a folder, 10 folders a top-level folder.
struct Pool {
    Members members;
    FakeService service;
    std::size_t files;

    Pool(int member_count, std::size_t file_count) : files(file_count)
    {
        members.Add(service, member_count, "size=1g,nr_inodes=4m");
        std::string affinity;
        for (const char* type : kTypes)
            affinity.append(type).append(" ");
        service.members[0].affinity = affinity;
        for (std::size_t d = 0; d < files / 100; ++d) {
            std::string folder =
                std::string("t").append(std::to_string(d / 10)).append("/d").append(std::to_string(d));
            std::string base = service.members[(d / 10) % service.members.size()].mount + "/" + folder;
            std::filesystem::create_directories(base);
            for (std::size_t f = 0; f < 100; ++f) {
                std::string path = base + "/f" + std::to_string(f) + "." + kTypes[(d + f) % 20];
                int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    if (::ftruncate(fd, static_cast<off_t>(512 * (1 + (f * 7919 + d) % 97))) != 0) {
                    }
                    // Times spread over ten years, newest and oldest mixed on every member.
                    std::int64_t when = 1'300'000'000 + static_cast<std::int64_t>(
                                                            (d * 100 + f) * 2654435761ULL % 315'360'000);
                    struct timespec times[2] = {{when, 0}, {when, 0}};
                    ::futimens(fd, times);
                    ::close(fd);
                }
            }
        }
    }

    std::unique_ptr<VP_OPT::PoolImage> Image()
    {
        auto image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, nullptr, service);
        std::uint64_t total = image->Contents->GetTotalSizeOfAllFiles();
        for (std::size_t i = 0; i < image->Members.size(); ++i) {
            VP_OPT::PoolMember& member = image->Members[i];
            image->Contents->GetTotalSizeOfAllFilesOnMember(member.MemberHandle, member.Used);
            // The first member may hold only a third of what it holds; the
            // others take the rest with a little room to spare.
            member.Limit = i == 0 ? member.Used / 3 : total / image->Members.size() * 2;
            member.FreeBytes = member.Limit > member.Used ? member.Limit - member.Used : 0;
            member.Priority = static_cast<std::uint32_t>(i + 1);
        }
        return image;
    }
};

template <VP_OPT::OptimizeReturnCode (*Policy)(VP_OPT::OptimizationThreadBase*, VP_OPT::PoolImage&, bool)>
void RunPolicy(benchmark::State& state)
{
    const char* env = std::getenv("VPOPT_BENCH_FILES");
    std::size_t large = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
    int member_count = static_cast<int>(state.range(0));
    double per_file[2] = {};
    long items[2] = {};
    for (auto _ : state) {
        std::size_t sizes[2] = {large / 10, large};
        for (int k = 0; k < 2; ++k) {
            Pool pool(member_count, sizes[k]);
            auto image = pool.Image();
            CountingThread thread;
            auto start = Clock::now();
            VP_OPT::OptimizeReturnCode r = Policy(&thread, *image, false);
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (r != VP_OPT::OPT_SUCCESS)
                state.SkipWithError("the policy failed");
            per_file[k] = seconds / static_cast<double>(sizes[k]);
            items[k] = thread.items;
            if (k == 1)
                state.SetIterationTime(seconds);
        }
    }
    state.counters["us_per_file_small"] = per_file[0] * 1e6;
    state.counters["us_per_file_large"] = per_file[1] * 1e6;
    state.counters["large_vs_small_per_file"] = per_file[1] / per_file[0];
    state.counters["current_items_large"] = static_cast<double>(items[1]);
}

VP_OPT::OptimizeReturnCode FileType(VP_OPT::OptimizationThreadBase* thread, VP_OPT::PoolImage& image, bool)
{
    return VP_OPT::FileTypeOptimization(thread, image);
}

VP_OPT::OptimizeReturnCode LastModified(VP_OPT::OptimizationThreadBase* thread, VP_OPT::PoolImage& image,
                                        bool)
{
    return VP_OPT::LastModifiedOptimization(thread, image);
}

BENCHMARK_TEMPLATE(RunPolicy, VP_OPT::FillUpOptimization)
    ->Arg(3)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_TEMPLATE(RunPolicy, VP_OPT::HarmonizeOptimization)
    ->Arg(3)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_TEMPLATE(RunPolicy, FileType)
    ->Arg(3)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_TEMPLATE(RunPolicy, LastModified)
    ->Arg(3)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A pool that cannot be harmonized although every cut passes it (thirteen
// blocks of 6 MiB and six of 4 MiB on twelve members of 10 MiB: the search
// would try the arrangements of the large blocks for hours). The stop is
// asked for after 200 ms; the figure is how long the policy takes to
// answer it.
class StoppingThread : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return stop.load(std::memory_order_relaxed); }
    void NotifyDialogAboutCurrentObject(const wxString&) override {}
    std::atomic<bool> stop{false};
};

void BM_HarmonizeCancel(benchmark::State& state)
{
    Members members;
    FakeService service;
    members.Add(service, 12, "size=64m");
    for (int i = 0; i < 19; ++i) {
        std::uint64_t size = (i < 13 ? 6 : 4) << 20;
        WriteFile(service.members[static_cast<std::size_t>(i % 12)].mount + Cat("/f", i), size);
    }
    double latency_total = 0;
    int result = 0;
    for (auto _ : state) {
        VP_OPT::PoolImage image(service.pool, service.pool_mount, nullptr, service);
        for (VP_OPT::PoolMember& member : image.Members) {
            member.Limit = 10 << 20;
            member.FreeBytes = member.Limit;
        }
        StoppingThread thread;
        Clock::time_point asked;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            asked = Clock::now();
            thread.stop = true;
        });
        result = VP_OPT::HarmonizeOptimization(&thread, image, false);
        auto answered = Clock::now();
        stopper.join();
        double latency = std::chrono::duration<double>(answered - asked).count();
        state.SetIterationTime(latency);
        latency_total += latency;
    }
    state.counters["result"] = result;
    state.counters["ms_to_answer_stop"] = latency_total / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_HarmonizeCancel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
