// A worker's cost of reporting to a progress dialog: 1,000,000 items (each a
// stat of a file, as a delete or move worker does) reported to a receiver
// whose events a console loop handles, against the same worker without a
// receiver, in the same run. Also counts the reports the receiver got per
// dispatcher period.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <wx/app.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "temp_root.h"
#include "vpui/progress/operation_receiver.h"
#include "vpui/progress/operation_thread.h"
#include "vpui/progress/progress_events.h"

namespace {

using namespace VP_UI;
using Clock = std::chrono::steady_clock;

// Measures what progress reporting costs a worker by timing the same loop of stat calls with and
// without a receiver. The worker reports each item and its progress, and its dispatcher turns
// these into events that CountingReceiver counts while RunWorker pumps them. RunWorker hands back
// the worker's own elapsed time and the counts. The benchmark keeps the fastest time of each kind
// and publishes the times, their ratio and the reports per dispatcher period as counters.
long ItemCount()
{
    const char* text = std::getenv("VPUI_BENCH_ITEMS");
    // Text that is not a number makes atol return 0, which is raised to 1 so that at least one
    // item is processed.
    return text != nullptr ? std::max(1L, std::atol(text)) : 1000000L;
}

// The handlers run on the thread that pumps the events, the same one that reads the counters in
// RunWorker, so plain members are enough.
class CountingReceiver : public wxEvtHandler, public OperationReceiver {
  public:
    CountingReceiver() : OperationReceiver(static_cast<wxEvtHandler&>(*this))
    {
        Bind(ProcessedItemUpdateEvent, [this](wxThreadEvent&) { ++itemReports; });
        Bind(ProgressUpdateEvent, [this](wxThreadEvent&) { ++progressReports; });
        Bind(ProcessingItemUpdateEvent, [](wxThreadEvent&) {});
        Bind(OperationCompleteEvent, [this](wxThreadEvent&) { completed = true; });
    }
    // Stops the worker here, while the counters and the event handler base its events go to still
    // exist.
    ~CountingReceiver() override { StopOperationThread(); }
    void Start(OperationThread* worker) { StartOperationThread(worker); }

    long itemReports = 0;
    long progressReports = 0;
    bool completed = false;

  protected:
    // StatWorker asks no questions; the override is needed because the base declares it pure
    // virtual.
    int AskUser(const wxString&, const wxString&, unsigned) override { return 0; }
};

class StatWorker : public OperationThread {
  public:
    StatWorker(std::string folder, long items, std::atomic<long>* elapsedNs)
        : m_folder(std::move(folder)), m_items(items), m_elapsedNs(elapsedNs)
    {
    }

  protected:
    ExitCode Entry() override
    {
        const auto start = Clock::now();
        struct stat st {};
        for (long i = 0; i < m_items; ++i) {
            // Cycles through the 16 files that the benchmark creates, file0 to file15.
            const wxString name = wxString::Format("%s/file%ld", m_folder, i % 16);
            benchmark::DoNotOptimize(::stat(name.utf8_str(), &st));
            NotifyDialogAboutCurrentObject(name);
            // Progress in thousandths: item 500000 of 1000000 gives 500, and the last item gives
            // 999.
            NotifyDialogAboutProgress(static_cast<int>(i * 1000 / m_items));
        }
        // Stored after the loop, because without a receiver RunWorker takes a value of 0 or more
        // as the sign that the work is done.
        m_elapsedNs->store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        return nullptr;
    }

  private:
    std::string m_folder;
    long m_items;
    std::atomic<long>* m_elapsedNs;
};

struct Run {
    double seconds;
    long itemReports;
    long progressReports;
};

// The worker is a detached thread that frees itself, so it is not deleted here and is not touched
// once it has been started.
Run RunWorker(const std::string& folder, long items, bool withReceiver)
{
    std::atomic<long> elapsed{-1};
    auto* worker = new StatWorker(folder, items, &elapsed);
    worker->Create();
    Run run{0, 0, 0};
    if (withReceiver) {
        CountingReceiver receiver;
        receiver.Start(worker);
        while (!receiver.completed) {
            // No event loop runs here, so the queued events are handled by hand about once a
            // millisecond until the completion event arrives.
            wxAppConsole::GetInstance()->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.itemReports = receiver.itemReports;
        run.progressReports = receiver.progressReports;
    } else {
        worker->Run();
        while (elapsed.load() < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let the detached thread end
    }
    run.seconds = static_cast<double>(elapsed.load()) / 1e9;
    return run;
}

void BM_ProgressReporting(benchmark::State& state)
{
    // Static, so wx is initialized once and stays up for later calls; RunWorker needs the
    // application object it provides.
    static wxInitializer init;
    talvek::testing::TempRoot root;
    for (int i = 0; i < 16; ++i)
        std::ofstream(root.join("file" + std::to_string(i))) << "x";
    const std::string folder = root.join("");
    const long items = ItemCount();
    double with = 1e300;
    double without = 1e300;
    Run last{};
    for (auto _ : state) {
        // Alternated, best of three each.
        for (int i = 0; i < 3; ++i) {
            without = std::min(without, RunWorker(folder, items, false).seconds);
            last = RunWorker(folder, items, true);
            with = std::min(with, last.seconds);
        }
    }
    // A run of 2.4 s with the 120 ms period gives 20 periods.
    const double periods = last.seconds * 1000.0 / OperationThread::kUpdatePeriodMs;
    state.counters["items"] = static_cast<double>(items);
    state.counters["without_receiver_s"] = without;
    state.counters["with_receiver_s"] = with;
    state.counters["with_vs_without_dialog"] = with / without;
    // A run shorter than one period counts as one, so that dividing by a fraction does not inflate
    // the rate.
    state.counters["item_reports_per_period"] =
        static_cast<double>(last.itemReports) / std::max(1.0, periods);
    state.counters["progress_reports_per_period"] =
        static_cast<double>(last.progressReports) / std::max(1.0, periods);
}
BENCHMARK(BM_ProgressReporting)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
