// The cost of a disabled log call (against an empty loop in the same run)
// and lines per second to a file from 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qx/qx_log.h"
#include "temp_root.h"

namespace {

// The baseline: a loop with the same argument work but no log call.
void baseline_empty_loop(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        ++value;
    }
}
BENCHMARK(baseline_empty_loop);

void disabled_level(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "value %d", ++value);
    }
}
BENCHMARK(disabled_level);

// A log started in a temporary root, writing to one file.
struct FileLog {
    talvek::testing::TempRoot root{"var/log"};
    FileLog()
    {
        qx_log_init();
        qx_log_set_destination("file:///var/log/bench.log");
    }
    ~FileLog() { qx_log_uninit(); }
};

std::optional<FileLog> g_file_log;

void lines_to_file(benchmark::State& state)
{
    if (state.thread_index() == 0)
        g_file_log.emplace();
    int i = 0;
    for (auto _ : state)
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "pool %s member %d is offline Result is %d", "Media", ++i, -5);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_file_log.reset();
    }
}
BENCHMARK(lines_to_file)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
