// Volume notification with many mounts present:
//   mount_to_callback  2,000 tmpfs mounts in a private namespace, then the
//                      time from mounting one more to its volume reaction;
//                      "vs_one_read" against one plain read and parse of
//                      /proc/self/mountinfo in the same run (goal <= 3: one
//                      read and one diff per change)
#include <benchmark/benchmark.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mountinfo.h"
#include "private_mounts.h"
#include "vplib/vp_volume_notify.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::condition_variable g_seen;
// Path of the newest reported mount, guarded by g_lock; the benchmark clears it after each round,
// so an empty string means nothing has been reported since.
std::string g_last;

qx_result on_appear(const qx_char* path)
{
    {
        std::lock_guard guard(g_lock);
        // The path is copied into g_last under the lock, and the lock is dropped before the notify
        // so that the woken benchmark thread does not block on it.
        g_last = path;
    }
    g_seen.notify_all();
    return qx_success();
}

qx_result on_disappear(const qx_char*)
{
    return qx_success();
}

void BM_MountToCallback(benchmark::State& state)
{
    if (!talvek::testing::enter_private_mount_namespace()) {
        state.SkipWithError("needs root for a private mount namespace");
        return;
    }
    std::string top = (std::filesystem::temp_directory_path() / "talvek-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so from here on top holds the real directory name.
    if (mkdtemp(top.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::vector<std::string> present;
    for (int i = 0; i < 2000; ++i) {
        const std::string path = top + "/m" + std::to_string(i);
        std::filesystem::create_directories(path);
        if (mount("bench", path.c_str(), "tmpfs", 0, "size=4k") != 0) {
            state.SkipWithError("mount failed");
            return;
        }
        present.push_back(path);
    }
    const std::string probe = top + "/probe";
    std::filesystem::create_directories(probe);

    // The reactions are set before the notifier starts, so no report from it can find them
    // missing.
    talvek::service::set_volume_reactions(on_appear, on_disappear);
    vp_volume_notify_init(nullptr, nullptr, nullptr);
    double ours = 0, base = 0;
    int rounds = 0;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i, ++rounds) {
            const auto start = Clock::now();
            mount("bench", probe.c_str(), "tmpfs", 0, "size=4k");
            {
                std::unique_lock guard(g_lock);
                // The predicate covers spurious wake-ups and a callback that ran before the wait
                // began: g_last then already equals probe and the wait returns at once.
                g_seen.wait(guard, [&] { return g_last == probe; });
                // Without this the next round would find the old path, skip the wait and time only
                // the mount call.
                g_last.clear();
            }
            ours += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            // Unmounting comes after the clock is read, so it is not counted, and it frees the
            // probe directory for the next round.
            umount2(probe.c_str(), 0);

            const auto read_start = Clock::now();
            std::vector<talvek::MountEntry> entries;
            talvek::read_mountinfo(&entries);
            benchmark::DoNotOptimize(entries.data());
            base += std::chrono::duration<double, std::micro>(Clock::now() - read_start).count();
        }
    }
    // The notifier stops before the mass unmount below, so those 2,000 removals are not reported
    // to the reactions.
    vp_volume_notify_uninit();
    talvek::service::set_volume_reactions(nullptr, nullptr);
    for (const std::string& path : present)
        umount2(path.c_str(), MNT_DETACH);
    // Needs the unmounts above, since a directory that is still a mount point cannot be removed.
    std::filesystem::remove_all(top);
    // Three iterations of 50 give 150 rounds; totals of 30,000 and 15,000 microseconds would yield
    // 200, 100 and a ratio of 2.
    state.counters["us_mount_to_callback"] = ours / rounds;
    state.counters["us_one_read"] = base / rounds;
    state.counters["vs_one_read"] = ours / base;
}
BENCHMARK(BM_MountToCallback)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
