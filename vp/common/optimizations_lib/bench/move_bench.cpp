// The optimizer's moves between two members, as it makes them
// (VP::MoveFilePreservingPathAttributes keeping attributes, each file synced
// before its name and the source's removal), against `cp -a` of the same
// files between the same members in the same run (on ext4 followed by
// `sync -f`, since moves sync): two tmpfs members, and two ext4 file systems
// on loop devices. 64 files of 64 MiB (target: at least 0.9x cp) and 10,000
// files of 4 KiB (reported). Run as root: it mounts. The figures of a run are
// in docs/optimization-engine.md.
#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_root.h"
#include "vplib/vp_file_helpers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Service calls one move of a pool file adds to the move itself (measured
// by vplib_client_bench): both members' mount points and the pool's for
// each mapping (4), the lock, the pool's mount point and GUID and the
// revalidation (3), the event and the unlock.
constexpr double kRoundTripsPerFile = 10;

bool shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Two empty members of one kind under a private root; unmounted at the end.
class MemberPair {
  public:
    explicit MemberPair(bool ext4) : ext4_(ext4)
    {
        for (const char* name : {"A", "B"}) {
            const std::string point = root_.join(name);
            fs::create_directories(point);
            bool mounted;
            if (ext4) {
                const std::string image = root_.join(std::string(name) + ".img");
                mounted = shell("truncate -s 6G " + image + " && mkfs.ext4 -q -F " + image +
                                " && mount -o loop " + image + " " + point);
            } else {
                mounted = ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=6g") == 0;
            }
            if (!mounted) {
                error_ = std::string("unable to mount member ") + name;
                return;
            }
            points_.push_back(point);
        }
    }
    ~MemberPair()
    {
        for (const std::string& point : points_)
            ::umount2(point.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }
    const std::string& point(int i) const { return points_[static_cast<std::size_t>(i)]; }
    bool ext4() const { return ext4_; }

  private:
    talvek::testing::TempRoot root_{"var/lib/talvek"}; // the moves keep their records there
    bool ext4_;
    std::vector<std::string> points_;
    std::string error_;
};

void make_files(const std::string& folder, int count, std::size_t size)
{
    fs::create_directories(folder);
    std::string data(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int i = 0; i < count; ++i)
        std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary) << data;
    ::sync();
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to move every file of `from`/bench to `to`/bench.
double move_all(const std::string& from, const std::string& to, int count)
{
    const wxString folder = wxString::FromUTF8(from + "/bench");
    fs::create_directories(to + "/bench");
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string name = "/bench/f" + std::to_string(i);
        const qx_result r = VP::MoveFilePreservingPathAttributes(
            wxString::FromUTF8(from + name), wxString::FromUTF8(to + name), folder,
            VP::COPY_FILE_KEEP_ATTRIBUTES, nullptr, nullptr);
        if (qx_failed(r)) {
            std::fprintf(stderr, "move of %s failed: %08x\n", name.c_str(), r);
            return -1;
        }
    }
    return seconds_since(start);
}

// Seconds for `cp -a` of `from`/bench to `to`/copy (then `sync -f` on ext4),
// in groups of at most `group` files, each group's copy removed untimed.
double copy_all(const MemberPair& pair, const std::string& from, const std::string& to, int count, int group)
{
    double total = 0;
    for (int first = 0; first < count; first += group) {
        // The whole folder at once when one group takes every file (a
        // command line of 10,000 paths would be too long).
        std::string command = "cp -a";
        if (group >= count) {
            command += " " + from + "/bench " + to + "/copy";
        } else {
            for (int i = first; i < std::min(count, first + group); ++i)
                command += " " + from + "/bench/f" + std::to_string(i);
            fs::create_directories(to + "/copy");
            command += " " + to + "/copy/";
        }
        if (pair.ext4())
            command += " && sync -f " + to + "/copy";
        const auto start = Clock::now();
        if (!shell(command))
            return -1;
        total += seconds_since(start);
        fs::remove_all(to + "/copy");
        ::sync();
    }
    return total;
}

// Arguments: ext4 (0: tmpfs), files, bytes each, files per cp run, passes.
// Each pass moves every file to the other member and copies it back with
// cp; the machine's load varies, so the best pass of each is compared.
void BM_MovesAgainstCp(benchmark::State& state)
{
    MemberPair pair(state.range(0) != 0);
    if (!pair.error().empty()) {
        state.SkipWithError(pair.error().c_str());
        return;
    }
    const int count = static_cast<int>(state.range(1));
    const auto size = static_cast<std::size_t>(state.range(2));
    const int group = static_cast<int>(state.range(3));
    const int passes = static_cast<int>(state.range(4));
    make_files(pair.point(0) + "/bench", count, size);
    for (auto _ : state) {
        double moving = 1e300, copying = 1e300;
        for (int pass = 0; pass < passes; ++pass) {
            const std::string &from = pair.point(pass % 2), &to = pair.point(1 - pass % 2);
            const double moved = move_all(from, to, count);
            const double copied = copy_all(pair, to, from, count, group);
            if (moved < 0 || copied < 0) {
                state.SkipWithError("a move or a copy failed");
                return;
            }
            moving = std::min(moving, moved);
            copying = std::min(copying, copied);
        }
        const double files = count, bytes = static_cast<double>(count) * static_cast<double>(size);
        state.counters["move_MiB_per_s"] = bytes / (1 << 20) / moving;
        state.counters["cp_MiB_per_s"] = bytes / (1 << 20) / copying;
        state.counters["move_files_per_s"] = files / moving;
        state.counters["cp_files_per_s"] = files / copying;
        state.counters["vs_cp"] = copying / moving; // throughput ratio: above 1 is faster than cp
        state.counters["round_trips_per_file"] = kRoundTripsPerFile;
    }
}
BENCHMARK(BM_MovesAgainstCp)
    ->ArgNames({"ext4", "files", "bytes", "cp_group", "passes"})
    ->Args({0, 64, 64 << 20, 16, 6})
    ->Args({1, 64, 64 << 20, 16, 4})
    ->Args({0, 10000, 4096, 10000, 2})
    ->Args({1, 10000, 4096, 10000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
