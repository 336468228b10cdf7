// A short write test on each member: the time to create one small file and
// the cost of writing one MiB on top of it, for the analysis's estimate.
#pragma once

#include <string>
#include <vector>

#include "vpopt/vpopt_summary.h"
#include "vpopt/vpopt_thread_base.h"

namespace VP_OPT {

class PoolService;

inline constexpr int kSpeedTestBudgetMs = 5000;
// What a volume whose test fails (or a test with nothing to measure) counts.
inline constexpr int kAssumedTransferCostUsPerMiB = 34133;
inline constexpr int kAssumedCreationSurchargeUs = 2000;
inline constexpr long long kTransferRateNumerator = 1024000000;

// Answers false to stop the test.
using BenchmarkCallback = bool (*)(void* context);

// Path of a new "~talvekspeedtest<N>" folder (N from 0 to 999, mode 0755)
// directly in `folder`; empty when none could be created.
std::string CreateTempFolder(const std::string& folder);
// Writes "<folder>/tmp<index>" of `size` bytes; a short write removes it.
bool CreateTempFile(const std::string& folder, int index, std::size_t size);
void DeleteTempFile(const std::string& folder, int index);

// Creates up to `count` files of `size` bytes in batches within
// `time_limit_ms`, deleting each batch; `count` becomes the files created
// and `average_us` the microseconds per file. False when cancelled or none
// was created.
bool BenchmarkFileCreation(const std::string& folder, int time_limit_ms, std::size_t size, int& count,
                           int& average_us, BenchmarkCallback callback, void* context);

// Tests the volume holding `folder`. The outputs are written only on true.
bool BenchmarkVolume(const std::string& folder, int budget_ms, int& creation_us, int& transfer_cost_us,
                     BenchmarkCallback callback, void* context);

// The call-back the run uses: false once the thread is asked to stop;
// otherwise advances the "Finalizing analysis" dots once a second.
bool BenchmarkVolumeCallback(void* thread);

// Tests every row's member and averages: the transfer rate in KiB per second
// and the creation time in microseconds per file. Never fails; the caller
// checks the thread's stop request afterwards.
void SpeedBenchmark(OptimizationThreadBase& thread, PoolService& service,
                    const std::vector<OptimizedVolumesInfo>& rows, int& transfer_rate, int& creation_us,
                    int budget_ms = kSpeedTestBudgetMs);

} // namespace VP_OPT
