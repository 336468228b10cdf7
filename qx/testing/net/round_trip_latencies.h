// The round trips one benchmark thread timed, reported as the counters the
// request-reply benchmarks print: "p50_us" and "p99_us" (averaged over the
// threads) and the calls as items. For benchmark programs only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace talvek::testing::net {

struct RoundTripLatencies {
    std::vector<double> us;
    void add(std::chrono::steady_clock::duration d)
    {
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void report(benchmark::State& state)
    {
        if (us.empty())
            return;
        std::sort(us.begin(), us.end());
        auto at = [&](double q) {
            return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
        };
        state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
        state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
    }
};

} // namespace talvek::testing::net
