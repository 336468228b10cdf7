// Copy and folder-statistics speed against plain system-call baselines
// measured in the same iteration, on two tmpfs mounts (needs root).
//   CopyFile of one 1 GiB file and of 10k 4 KiB files: "throughput_vs_cfr" is
//   the throughput of VP::CopyFile over that of a bare copy_file_range loop
//   (open, copy, close; no attributes, no sync, no rename; sendfile where the
//   kernel refuses copy_file_range across mounts) -- 1.0 is parity.
//   GetFolderStats over 100k entries: "time_vs_nftw" is its time over that of
//   a bare nftw(FTW_PHYS) walk adding up the same counts -- 1.0 is parity.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "../tests/scratch_volumes.h"
#include "vplib/vp_file_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The baseline: open, an in-kernel copy loop, close. The kernel refuses
// copy_file_range between two mounts of most file systems (EXDEV, tmpfs
// among them); the loop then takes sendfile, the same page-cache copy
// without the cross-mount rule. Which one ran is decided once per run.
bool g_cfr_refused = false;
void PlainCopy(const std::string& source, const std::string& destination)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (;;) {
        ssize_t n = g_cfr_refused ? ::sendfile(out, in, nullptr, 1u << 30)
                                  : ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
        if (n < 0 && errno == EXDEV && !g_cfr_refused) {
            g_cfr_refused = true;
            continue;
        }
        if (n <= 0)
            break;
    }
    ::close(in);
    ::close(out);
}

void MakeFile(const std::string& path, size_t size)
{
    static const std::string block = [] {
        std::string b(1 << 20, '\0');
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(i * 31 + 7);
        return b;
    }();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t done = 0; done < size;) {
        size_t n = std::min(block.size(), size - done);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            break;
        done += n;
    }
    ::close(fd);
}

void Report(benchmark::State& state, double ours, double baseline, std::int64_t bytes, const char* name,
            bool invert)
{
    state.SetBytesProcessed(bytes);
    state.counters[name] = invert ? (ours > 0 ? baseline / ours : 0) : (baseline > 0 ? ours / baseline : 0);
}

void BM_CopyFile_OneGiB(benchmark::State& state)
{
    vpfiles_test::ScratchVolumes volumes;
    const std::string src = volumes.Tmpfs("Src", "size=1100m"), dst = volumes.Tmpfs("Dst", "size=2200m");
    constexpr size_t kSize = size_t{1} << 30;
    MakeFile(src + "/big", kSize);
    double ours = 0, plain = 0;
    bool ours_first = false; // alternate, so neither always meets the other's freed pages
    for (auto _ : state) {
        ours_first = !ours_first;
        auto run_plain = [&] {
            auto t = Clock::now();
            PlainCopy(src + "/big", dst + "/plain");
            return Seconds(Clock::now() - t);
        };
        auto run_ours = [&] {
            auto t = Clock::now();
            VP::CopyFile(wxString::FromUTF8(src + "/big"), wxString::FromUTF8(dst + "/big"), 0, nullptr,
                         nullptr);
            return Seconds(Clock::now() - t);
        };
        double p = 0, o = 0;
        if (ours_first) {
            o = run_ours();
            p = run_plain();
        } else {
            p = run_plain();
            o = run_ours();
        }
        state.PauseTiming();
        ::unlink((dst + "/plain").c_str());
        ::unlink((dst + "/big").c_str());
        state.ResumeTiming();
        plain += p;
        ours += o;
        state.SetIterationTime(o);
    }
    Report(state, ours, plain, std::int64_t(state.iterations()) * std::int64_t(kSize), "throughput_vs_cfr",
           true);
}
BENCHMARK(BM_CopyFile_OneGiB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_CopyFile_10k_4KiB(benchmark::State& state)
{
    vpfiles_test::ScratchVolumes volumes;
    const std::string src = volumes.Tmpfs("Src", "size=256m"), dst = volumes.Tmpfs("Dst", "size=512m");
    constexpr int kFiles = 10000;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("/f" + std::to_string(i));
        MakeFile(src + names.back(), 4096);
    }
    ::mkdir((dst + "/ours").c_str(), 0755);
    ::mkdir((dst + "/plain").c_str(), 0755);
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (const std::string& n : names)
            PlainCopy(src + n, dst + "/plain" + n);
        auto t1 = Clock::now();
        for (const std::string& n : names)
            VP::CopyFile(wxString::FromUTF8(src + n), wxString::FromUTF8(dst + "/ours" + n), 0, nullptr,
                         nullptr);
        auto t2 = Clock::now();
        state.PauseTiming();
        for (const std::string& n : names) {
            ::unlink((dst + "/plain" + n).c_str());
            ::unlink((dst + "/ours" + n).c_str());
        }
        state.ResumeTiming();
        plain += Seconds(t1 - t0);
        ours += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t2 - t1));
    }
    Report(state, ours, plain, std::int64_t(state.iterations()) * kFiles * 4096, "throughput_vs_cfr", true);
}
BENCHMARK(BM_CopyFile_10k_4KiB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

qx_ui64 g_files, g_folders, g_bytes;
int CountEntry(const char*, const struct stat* st, int type, struct FTW* ftw)
{
    if (ftw->level == 0)
        return 0;
    if (type == FTW_D) {
        ++g_folders;
    } else {
        ++g_files;
        g_bytes += static_cast<qx_ui64>(st->st_size);
    }
    return 0;
}

void BM_GetFolderStats_100k(benchmark::State& state)
{
    vpfiles_test::ScratchVolumes volumes;
    const std::string vol = volumes.Tmpfs("Stats", "size=512m,nr_inodes=200k");
    // 100 folders of 999 files each, plus the folders: 100k entries.
    for (int d = 0; d < 100; ++d) {
        std::string folder = vol + "/d" + std::to_string(d);
        ::mkdir(folder.c_str(), 0755);
        for (int f = 0; f < 999; ++f)
            ::close(::open((folder + "/file number " + std::to_string(f)).c_str(),
                           O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        g_files = g_folders = g_bytes = 0;
        ::nftw(vol.c_str(), CountEntry, 64, FTW_PHYS);
        auto t1 = Clock::now();
        qx_ui64 files = 0, folders = 0, bytes = 0;
        VP::GetFolderStats(wxString::FromUTF8(vol), &files, &folders, &bytes, nullptr, nullptr);
        auto t2 = Clock::now();
        if (files != g_files || folders != g_folders)
            state.SkipWithError("the two walks disagree");
        plain += Seconds(t1 - t0);
        ours += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t2 - t1));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 100000);
    state.counters["time_vs_nftw"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_GetFolderStats_100k)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
