// The write test behind the analysis's duration estimate.
#include "vpopt/vpopt_speed_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "vpopt/vpopt_pool_service.h"
#include "vpopt_log.h"

namespace VP_OPT {
namespace {

// At full count the small phase writes 2048 x 1 KiB = 2 MiB, the large one 8 x 768 KiB = 6 MiB,
// and its repeat 8 x 12 MiB = 96 MiB.
constexpr int kSmallFileCount = 2048;
constexpr std::size_t kSmallFileSize = 1024;
constexpr int kLargeFileCount = 8;
constexpr std::size_t kLargeFileSize = 786432;
constexpr std::size_t kLargerFileSize = 12582912;
constexpr long long kRepeatBelowMs = 1000;
constexpr std::size_t kWriteChunk = 65536;

// Runs from construction and cannot be restarted, so each measured phase needs its own object. The
// steady clock keeps a change of the system time out of the figures.
class Stopwatch {
  public:
    long long Ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The name follows from the index alone, so files can be deleted by counting, without a list of
// what was created.
std::string TempFilePath(const std::string& folder, int index)
{
    return folder + "/tmp" + std::to_string(index);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

// mkdir tests for and claims the name in one step, so an existing folder is passed over, not
// reused. An empty string means that all 1000 names failed, for whatever reason.
std::string CreateTempFolder(const std::string& folder)
{
    for (int i = 0; i <= 999; ++i) {
        std::string path = folder + "/~talvekspeedtest" + std::to_string(i);
        if (::mkdir(path.c_str(), 0755) == 0)
            return path;
    }
    return {};
}

// Returns true only once the data was written, flushed and closed without error; on a failed write
// it closes the file and unlinks the partial one.
bool CreateTempFile(const std::string& folder, int index, std::size_t size)
{
    std::string path = TempFilePath(folder, index);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return false;
    static const char chunk[kWriteChunk] = {};
    // A size of 786432 goes out as 12 chunks of 65536, and 1024 as a single short one.
    for (std::size_t left = size; left > 0;) {
        std::size_t part = std::min(left, kWriteChunk);
        if (std::fwrite(chunk, 1, part, file.get()) != part) {
            file.reset();
            ::unlink(path.c_str());
            return false;
        }
        left -= part;
    }
    // A full volume often shows only when the buffer goes out.
    bool written = std::fflush(file.get()) == 0;
    // fclose stands first so that it runs even after a failed flush, and release() keeps
    // FileCloser from closing the file a second time.
    written = std::fclose(file.release()) == 0 && written;
    if (!written)
        ::unlink(path.c_str());
    return written;
}

void DeleteTempFile(const std::string& folder, int index)
{
    ::unlink(TempFilePath(folder, index).c_str());
}

// count goes in as the number of files wanted and comes out as the number created. Files are made
// in rounds: when a create fails, the round's files are deleted and the next round reuses the
// space. With 8 wanted and room for 3, the rounds make 3, 3 and 2. Fewer files than wanted still
// count as success; a cancel or no file at all does not.
bool BenchmarkFileCreation(const std::string& folder, int time_limit_ms, std::size_t size, int& count,
                           int& average_us, BenchmarkCallback callback, void* context)
{
    const int most = count;
    Stopwatch watch;
    bool cancelled = false;
    for (;;) {
        int index = 0;
        while (count > 0 && watch.Ms() < time_limit_ms && CreateTempFile(folder, index, size)) {
            --count;
            ++index;
            if (callback != nullptr && !callback(context)) {
                cancelled = true;
                break;
            }
        }
        // Not even one file could be made in an emptied folder, or no time or count was left, so
        // another round would loop without progress.
        if (index == 0)
            break;
        // Deletes before the stop conditions are tested, so that a cancelled run also empties the
        // folder and the caller's rmdir can succeed.
        for (int i = 0; i < index; ++i)
            DeleteTempFile(folder, i);
        if (cancelled || count == 0 || watch.Ms() >= time_limit_ms)
            break;
    }
    const int created = most - count;
    count = created;
    // The watch also ran during the deletions, so they are part of the average. 2048 files in 512
    // ms give 512 x 1000 / 2048 = 250 us.
    if (created > 0)
        average_us = static_cast<int>(watch.Ms() * 1000 / created);
    return !cancelled && created > 0;
}

// Small files show the cost of creating a file, large ones that cost plus the data. The small
// phase gets a third of the budget and each large run two thirds: 1000 and 2000 ms out of 3000.
// Both outputs are written only when true is returned.
bool BenchmarkVolume(const std::string& folder, int budget_ms, int& creation_us, int& transfer_cost_us,
                     BenchmarkCallback callback, void* context)
{
    std::string temp = CreateTempFolder(folder);
    if (temp.empty())
        return false;

    int small_count = kSmallFileCount;
    int small_average = 0;
    bool small_ok = BenchmarkFileCreation(temp, budget_ms / 3, kSmallFileSize, small_count, small_average,
                                          callback, context);

    // A cancelled small phase skips the large one: its figures are not used.
    int large_count = kLargeFileCount;
    int large_average = 0;
    std::size_t file_size = kLargeFileSize;
    bool large_ok = false;
    if (small_ok) {
        Stopwatch watch;
        large_ok = BenchmarkFileCreation(temp, 2 * budget_ms / 3, kLargeFileSize, large_count, large_average,
                                         callback, context);
        // A run under a second says little about a fast volume, so it is repeated with 16 times
        // the file size. count must be refilled because the first run overwrote it, and file_size
        // must follow because the cost per MiB is computed from it.
        if (large_ok && watch.Ms() < kRepeatBelowMs) {
            large_count = kLargeFileCount;
            file_size = kLargerFileSize;
            large_ok = BenchmarkFileCreation(temp, 2 * budget_ms / 3, kLargerFileSize, large_count,
                                             large_average, callback, context);
        }
    }

    bool ok = small_ok && large_ok;
    if (ok) {
        // 64-bit products: a long budget must not wrap the per-file averages.
        long long count = large_count;
        // Takes the creation cost out of the large files' time. With 8 files, averages of 5000 and
        // 200 us leave 40000 - 1600 = 38400 us, which over 6 MiB is 6400 us per MiB.
        long long extra = count * large_average - count * small_average;
        double mib = static_cast<double>(static_cast<long long>(file_size) * count / 1048576);
        creation_us = small_average;
        transfer_cost_us = static_cast<int>(static_cast<double>(extra) / mib);
    }
    ::rmdir(temp.c_str());
    return ok;
}

// Called after each created file: false ends the benchmark. The dialog is notified every time, but
// the dots move at most once a second.
bool BenchmarkVolumeCallback(void* thread_pointer)
{
    auto* thread = static_cast<OptimizationThreadBase*>(thread_pointer);
    if (thread->TestDestroy())
        return false;
    std::int64_t now = std::time(nullptr);
    if (now > thread->ProgressLastSecond) {
        thread->ProgressLastSecond = now;
        ++thread->ProgressCounter;
    }
    static const char* const kDots[] = {".", "..", "...", "...."};
    // The cast keeps the index within 0 to 3 even for a negative counter.
    thread->NotifyDialogAboutCurrentObject(
        wxString::Format("Finalizing analysis%s", kDots[static_cast<unsigned>(thread->ProgressCounter) % 4]));
    return true;
}

// Averages the members' measurements into one rate and one creation time. A member whose benchmark
// fails or is cancelled contributes the assumed constants instead.
void SpeedBenchmark(OptimizationThreadBase& thread, PoolService& service,
                    const std::vector<OptimizedVolumesInfo>& rows, int& transfer_rate, int& creation_us,
                    int budget_ms)
{
    long long creation_sum = 0;
    long long transfer_sum = 0;
    for (const OptimizedVolumesInfo& row : rows) {
        std::string mount;
        if (!service.GetVolumeMountPoint(row.MemberHandle, mount)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the name of volume %p",
                      static_cast<void*>(row.MemberHandle));
            continue;
        }
        thread.ProgressCounter = 0;
        thread.ProgressLastSecond = std::time(nullptr);
        int creation = 0;
        int cost = 0;
        if (BenchmarkVolume(mount, budget_ms, creation, cost, BenchmarkVolumeCallback, &thread)) {
            transfer_sum += cost;
            creation_sum += 2LL * creation;
        } else {
            // No measured base: the surcharge alone.
            transfer_sum += kAssumedTransferCostUsPerMiB;
            creation_sum += kAssumedCreationSurchargeUs;
        }
    }
    const long long rows_count = static_cast<long long>(rows.size());
    long long average_cost = rows_count > 0 ? transfer_sum / rows_count : 0;
    // Timing noise can make the large files look cheaper than the small ones.
    if (average_cost <= 0)
        average_cost = kAssumedTransferCostUsPerMiB;
    // average_cost is positive here, as the fallback above replaces zero and negative averages, so
    // the division is defined.
    transfer_rate = static_cast<int>(kTransferRateNumerator / average_cost);
    creation_us = rows_count > 0 ? static_cast<int>(creation_sum / rows_count) : kAssumedCreationSurchargeUs;
}

} // namespace VP_OPT
