// A fill-up run (index and plan) over VPOPT_BENCH_FILES indexed files
// (default 1,000,000) on the optimization thread's progress path, with a
// receiver attached against the same run without one: the receiver's cost
// is a string copy under a mutex per file and at most one event per 160 ms
// (target with_vs_without_receiver <= 1.1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "engine_fixture.h"
#include "vpopt/vpopt_optimization_thread.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt/vpopt_thread_services.h"

namespace {

using namespace vpopt_test;
using Clock = std::chrono::steady_clock;

// The busy list always agrees; the run itself is driven by the bench.
class QuietServices : public VP_OPT::FreePoolThreadServices {
  public:
    QuietServices() : FreePoolThreadServices("Bench") {}
    VP_OPT::OptimizeReturnCode Optimize(VP_OPT::OptimizationThreadBase*, VP_POOL_HANDLE,
                                        const wxString&) override
    {
        return VP_OPT::OPT_SUCCESS;
    }
};

class BenchThread : public VP_OPT::OptimizationThread {
  public:
    BenchThread(wxEvtHandler* receiver)
        : OptimizationThread(wxTHREAD_JOINABLE, nullptr, "/", receiver, 0, nullptr,
                             std::make_shared<QuietServices>())
    {
    }
};

class CountingReceiver : public wxEvtHandler {
  public:
    void QueueEvent(wxEvent* event) override
    {
        std::unique_ptr<wxEvent> owned(event);
        events.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long> events{0};
};

// 100 files a folder on 3 tmpfs members, all on the last one.
struct Pool {
    Members members;
    FakeService service;

    explicit Pool(std::size_t files)
    {
        members.Add(service, 3, "size=1g,nr_inodes=4m");
        for (std::size_t d = 0; d < files / 100; ++d) {
            std::string base =
                service.members[2].mount + "/t" + std::to_string(d / 100) + "/d" + std::to_string(d);
            std::filesystem::create_directories(base);
            for (std::size_t f = 0; f < 100; ++f) {
                int fd =
                    ::open((base + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    if (::ftruncate(fd, static_cast<off_t>(512 * (1 + (f * 7919 + d) % 97))) != 0) {
                    }
                    ::close(fd);
                }
            }
        }
    }

    // Index and plan, reporting every file to `thread`; seconds.
    double Run(VP_OPT::OptimizationThreadBase& thread, benchmark::State& state)
    {
        const auto start = Clock::now();
        VP_OPT::PoolImage image(service.pool, service.pool_mount, &thread, service);
        for (std::size_t i = 0; i < image.Members.size(); ++i) {
            VP_OPT::PoolMember& member = image.Members[i];
            image.Contents->GetTotalSizeOfAllFilesOnMember(member.MemberHandle, member.Used);
            member.Limit = member.TotalBytes;
            member.Priority = static_cast<std::uint32_t>(i + 1);
        }
        if (VP_OPT::FillUpOptimization(&thread, image, false) != VP_OPT::OPT_SUCCESS)
            state.SkipWithError("the policy failed");
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

void FillUpRunWithReceiver(benchmark::State& state)
{
    wxInitializer wx;
    const char* env = std::getenv("VPOPT_BENCH_FILES");
    const std::size_t files = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
    Pool pool(files);
    double without = 0;
    double with = 0;
    long events = 0;
    for (auto _ : state) {
        // Alternated and the best of two each, so neither gains from going
        // second (caches, the members' pages).
        without = with = 1e300;
        for (int round = 0; round < 2; ++round) {
            {
                BenchThread thread(nullptr);
                without = std::min(without, pool.Run(thread, state));
            }
            CountingReceiver receiver;
            {
                BenchThread thread(&receiver);
                with = std::min(with, pool.Run(thread, state));
            }
            events = receiver.events.load();
        }
        state.SetIterationTime(with);
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["s_without_receiver"] = without;
    state.counters["s_with_receiver"] = with;
    state.counters["events"] = static_cast<double>(events);
    state.counters["with_vs_without_receiver"] = with / without;
}

BENCHMARK(FillUpRunWithReceiver)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
