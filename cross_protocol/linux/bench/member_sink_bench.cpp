// The member sink against the plain system calls it wraps, on a tmpfs
// member. Each iteration runs the sink call and its plain counterpart in
// turn, so both see the same machine load. Counters: "sink_per_s" and
// "plain_per_s" (operations per second) and "vs_syscall", the sink's rate
// as a share of the plain rate (1.0 = no cost added).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/member_mounts.h"
#include "cp/qx_cp2vfs.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
// The files are named f0 to f999. The lookup benchmark builds its names from this count and the
// listing sizes its request by it.
constexpr int kFolderEntries = 1000;
constexpr std::size_t kBlock = 4096;
// A whole number of blocks (256), so an offset that wraps at this size gives a full block in each
// step.
constexpr std::size_t kFileSize = 1 << 20;

// One member for the whole run: a tmpfs with a 1 MiB file and a folder of
// 1000 small files, served by a member sink.
struct Member {
    // The order matters: the context library comes first, the files exist before they are opened,
    // and the volume is added to the sink under its guid before it is connected by that guid.
    Member()
    {
        qx_cp_context_init();
        mount = cp2vfs_test::Mount::tmpfs();
        cp2vfs_test::write_file(mount->at("data"), std::string(kFileSize, 'd'));
        mkdir(mount->at("many").c_str(), 0755);
        for (int i = 0; i < kFolderEntries; ++i)
            cp2vfs_test::write_file(mount->at("many/f" + std::to_string(i)), "x");
        qx_cp2vfs_create_sink(&sink);
        // Arbitrary ids. The destructor has to repeat the guid to remove the same volume.
        std::uint8_t guid[16] = {1};
        std::uint8_t machine[16] = {2};
        qx_cp2vfs_add_volume(sink, guid, mount->path().c_str());
        qx_cp_vol_properties* properties = nullptr;
        qx_cp_volume_connect(sink, guid, nullptr, machine, &volume, &properties);
        // Connecting hands out the properties as a block of the caller's; the benchmarks don't
        // need them.
        qx_memory_deallocate(properties);
        // Opened for reading and writing because the read and the write benchmark share this
        // handle. The null parent makes the name count from the top of the volume.
        qx_cp_open(sink, volume, nullptr, "data", QX_CP_OPEN_READ_WRITE, &data, qx_g_handle_invalid_value);
        qx_cp_open(sink, volume, nullptr, "many", QX_CP_OPEN_READ, &folder, qx_g_handle_invalid_value);
        // Plain descriptors on the same file and folder, so both sides of a comparison work on the
        // same data.
        plain_data = open(mount->at("data").c_str(), O_RDWR);
        plain_folder = open(mount->at("many").c_str(), O_RDONLY | O_DIRECTORY);
        // Made once and reused, so the lookups are not charged for creating a context.
        qx_cp_context_create(&lookup);
        qx_cp_context_set_flag(lookup, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    }
    ~Member()
    {
        // Handles and descriptors go first, then the volume, then the sink that served it, and the
        // context library last. The mount is a member and is destroyed after this body, when
        // nothing here holds it open.
        close(plain_data);
        close(plain_folder);
        qx_cp_close(sink, volume, nullptr, data);
        qx_cp_close(sink, volume, nullptr, folder);
        qx_cp_context_destroy(lookup);
        std::uint8_t guid[16] = {1};
        qx_cp_volume_disconnect(sink, volume, nullptr);
        qx_cp2vfs_remove_volume(sink, guid);
        qx_cp2vfs_destroy_sink(sink);
        qx_cp_context_uninit();
    }
    std::unique_ptr<cp2vfs_test::Mount> mount;
    qx_cp_sink* sink = nullptr;
    qx_cp_volume_handle volume = nullptr;
    qx_cp_handle data{};
    qx_cp_handle folder{};
    qx_cp_context lookup = nullptr;
    int plain_data = -1;
    int plain_folder = -1;
};

Member& member()
{
    // Built when the first benchmark asks for it and kept until the program ends. The benchmarks
    // therefore share the handles, the file's contents and the folder's read position.
    static Member m;
    return m;
}

// Adds up the time of the two sides separately over a run. The benchmark library's own time per
// iteration covers both together and can't tell them apart.
struct Split {
    Clock::duration sink{};
    Clock::duration plain{};
    template <typename F> void time_sink(F f)
    {
        // Reading the clock costs the same on both sides, so neither gains by it. Whatever must
        // not count has to stay outside f.
        const auto start = Clock::now();
        f();
        sink += Clock::now() - start;
    }
    template <typename F> void time_plain(F f)
    {
        const auto start = Clock::now();
        f();
        plain += Clock::now() - start;
    }
    void report(benchmark::State& state)
    {
        // To be called after the loop, when the iteration count is final. For example, 1000
        // iterations with 2 ms in the sink and 1 ms in plain calls give 500,000 and 1,000,000 per
        // second, so vs_syscall is 0.5.
        const double n = static_cast<double>(state.iterations());
        const double sink_rate = n / std::chrono::duration<double>(sink).count();
        const double plain_rate = n / std::chrono::duration<double>(plain).count();
        state.counters["sink_per_s"] = sink_rate;
        state.counters["plain_per_s"] = plain_rate;
        state.counters["vs_syscall"] = sink_rate / plain_rate;
    }
};

void BM_Read4K(benchmark::State& state)
{
    Member& m = member();
    std::vector<char> buffer(kBlock);
    Split split;
    std::uint64_t offset = 0;
    for (auto _ : state) {
        // Moves on before the first use, so the run starts at 4096 and reaches 0 after the block
        // at 1044480. Both sides read the same block.
        offset = (offset + kBlock) % kFileSize;
        split.time_sink([&] {
            // Built within the timed part, as filling in a descriptor belongs to the price of a
            // sink call.
            qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(buffer.data()), kBlock};
            std::uint64_t got = 0;
            qx_cp_read(m.sink, m.volume, nullptr, offset, &b, &got, m.data);
            benchmark::DoNotOptimize(got);
        });
        split.time_plain(
            [&] { benchmark::DoNotOptimize(pread(m.plain_data, buffer.data(), kBlock, offset)); });
    }
    split.report(state);
}
BENCHMARK(BM_Read4K);

void BM_Write4K(benchmark::State& state)
{
    Member& m = member();
    std::vector<char> buffer(kBlock, 'w');
    Split split;
    std::uint64_t offset = 0;
    for (auto _ : state) {
        // The highest offset is 1044480, so writes stay within the existing 1 MiB and the file
        // doesn't grow.
        offset = (offset + kBlock) % kFileSize;
        split.time_sink([&] {
            qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(buffer.data()), kBlock};
            // Both sides write the same bytes to the same place, so neither has an easier task.
            qx_cp_write(m.sink, m.volume, nullptr, offset, &b, m.data);
        });
        split.time_plain(
            [&] { benchmark::DoNotOptimize(pwrite(m.plain_data, buffer.data(), kBlock, offset)); });
    }
    split.report(state);
}
BENCHMARK(BM_Write4K);

// A lookup by name under an open folder, its attributes, and the close:
// the path of every name the pool looks up.
void BM_LookupAttrClose(benchmark::State& state)
{
    Member& m = member();
    Split split;
    int i = 0;
    for (auto _ : state) {
        // The name is put together before either clock starts. The remainder keeps it among the
        // files that exist.
        std::string name = "f";
        name += std::to_string(i++ % kFolderEntries);
        split.time_sink([&] {
            qx_cp_handle h{};
            qx_cp_open(m.sink, m.volume, m.lookup, name.c_str(), QX_CP_OPEN_READ, &h, m.folder);
            qx_cp_attr* record = nullptr;
            // The sink allocates the record. Freeing it is timed too, since a caller can't avoid
            // it.
            qx_cp_get_attr(m.sink, m.volume, nullptr, &record, h);
            qx_memory_deallocate(record);
            // Each open needs its close, or handles would pile up over the iterations.
            qx_cp_close(m.sink, m.volume, nullptr, h);
        });
        split.time_plain([&] {
            // One statx relative to the open folder does the plain side's work, so the ratio sets
            // three sink calls against a single system call. The flags ask for the entry itself,
            // not a link's target, and for the creation time.
            struct statx st {};
            benchmark::DoNotOptimize(statx(m.plain_folder, name.c_str(), AT_SYMLINK_NOFOLLOW,
                                           STATX_BASIC_STATS | STATX_BTIME, &st));
        });
    }
    split.report(state);
}
BENCHMARK(BM_LookupAttrClose);

// A whole 1000-entry folder: the sink's listing against getdents64 and one
// statx per entry.
void BM_List1000(benchmark::State& state)
{
    Member& m = member();
    Split split;
    // Names of up to 4 characters take 24 bytes per entry in getdents64, about 24,000 for the
    // folder, so the buffer has room for the whole listing.
    std::vector<char> entries(64 * 1024);
    for (auto _ : state) {
        split.time_sink([&] {
            // The shared handle keeps its position; without the rewind the second iteration would
            // start at the end and list nothing.
            qx_cp_rewind(m.sink, m.volume, nullptr, m.folder);
            // On input the largest number of entries wanted: 10 more than there are, so one call
            // has room for the folder.
            std::uint32_t count = kFolderEntries + 10;
            std::uint64_t size = 0;
            void* buffer = nullptr;
            qx_cp_enumerate(m.sink, m.volume, nullptr, &count, &size, &buffer, m.folder);
            qx_memory_deallocate(buffer);
            benchmark::DoNotOptimize(count);
        });
        split.time_plain([&] {
            // The counterpart of the rewind, for the same reason.
            lseek(m.plain_folder, 0, SEEK_SET);
            long n;
            // 0 means the end of the folder and a negative value an error; both end the loop.
            while ((n = syscall(SYS_getdents64, m.plain_folder, entries.data(), entries.size())) > 0) {
                for (long at = 0; at < n;) {
                    auto* d = reinterpret_cast<dirent64*>(entries.data() + at);
                    struct statx st {};
                    // "." and ".." come along in getdents64 and get their statx as well.
                    statx(m.plain_folder, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                          &st);
                    // Entries vary in length with their names, so the step comes from the entry
                    // itself.
                    at += d->d_reclen;
                }
            }
        });
    }
    split.report(state);
}
BENCHMARK(BM_List1000);

} // namespace
