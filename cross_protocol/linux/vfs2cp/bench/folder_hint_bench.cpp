// A folder's listing as the readdir operation serves it: a folder hint over
// the pool sink, read in pages of 32 KiB (what getdents64 asks with the
// usual buffer). The pages after the first are timed on their own (the
// first merges the members): each such page asks the pool for the next
// entries, looks up their ids and writes the kernel's directory entries.
//
// The baseline in the same run does that job with plain standard parts:
// the names in a vector, their ids in a std::unordered_map, the entries
// written from them. "ratio" is the hint's time per entry over the
// baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vfs2cp/qx_vfs2cp_folder_hint.h"
#include "vfs2cp_testing/pool_mount.h"

namespace {

using talvek::vfs2cp::testbed::member_id;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 32 * 1024;
constexpr std::uint64_t kFirstOffset = 2; // after "." and ".."

std::string name_of(std::size_t i)
{
    char name[24];
    std::snprintf(name, sizeof name, "f%06zu", i);
    return name;
}

// The pool of two in-memory members and its mount, with one folder "d" of
// `entries` files on the first member.
class PoolFolder {
  public:
    explicit PoolFolder(std::size_t entries)
    {
        check(pool_.start());
        for (std::size_t i = 0; i < entries; ++i)
            check(pool_.members.put_file(member_id(1), "d/" + name_of(i)));
        fuse_entry_param entry{};
        if (qx_vfs2cp_get_vnode(pool_.mount, pool_.mount->root, 0, QX_VFS2CP_STREAM_DATA, "d", false,
                                pool_.open("d"), {0, 0}, &entry, &folder_) != 0)
            throw std::runtime_error("no folder node");
    }
    ~PoolFolder() { qx_vfs2cp_forget(folder_, 1); }
    PoolFolder(const PoolFolder&) = delete;
    PoolFolder& operator=(const PoolFolder&) = delete;

    // Lists the folder once through a new hint; the time of the pages after
    // the first is added to `later`. Returns the entries listed.
    std::size_t list(std::vector<char>& page, Clock::duration* later)
    {
        qx_vfs2cp_folder_hint* hint = nullptr;
        if (qx_vfs2cp_add_folder_hint(folder_, pool_.open("d"), &hint) != 0)
            throw std::runtime_error("no hint");
        std::size_t listed = 0;
        std::uint64_t offset = kFirstOffset;
        Clock::time_point started{};
        for (bool first = true;; first = false) {
            if (!first && started == Clock::time_point{})
                started = Clock::now();
            std::size_t used = 0;
            if (qx_vfs2cp_folder_hint_fill(hint, offset, kFirstOffset, page.data(), page.size(), &used) != 0)
                throw std::runtime_error("fill failed");
            if (used == 0)
                break;
            // The last entry's next offset goes on.
            std::size_t at = 0;
            for (;;) {
                std::uint32_t length = 0;
                std::memcpy(&length, page.data() + at + 16, 4);
                const std::size_t size = (24 + length + 7) & ~std::size_t{7};
                ++listed;
                if (at + size >= used) {
                    std::memcpy(&offset, page.data() + at + 8, 8);
                    break;
                }
                at += size;
            }
            benchmark::DoNotOptimize(page.data());
        }
        if (started != Clock::time_point{})
            *later += Clock::now() - started;
        qx_vfs2cp_remove_folder_hint(hint);
        return listed;
    }

  private:
    static void check(qx_result r)
    {
        if (qx_failed(r))
            throw std::runtime_error("pool set-up failed");
    }

    talvek::vfs2cp::testbed::PoolMount pool_;
    tnode* folder_ = nullptr;
};

// The same pages from standard parts: ids from a hash map by name, the
// entries written with memcpy.
std::size_t baseline_list(const std::vector<std::string>& names,
                          const std::unordered_map<std::string, std::uint64_t>& ids, std::vector<char>& page,
                          Clock::duration* later)
{
    std::size_t listed = 0, used = 0;
    Clock::time_point started{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::size_t size = (24 + name.size() + 7) & ~std::size_t{7};
        if (used + size > page.size()) {
            benchmark::DoNotOptimize(page.data());
            used = 0;
            if (started == Clock::time_point{})
                started = Clock::now();
        }
        const std::uint64_t ino = ids.find(name)->second;
        const std::uint64_t next = kFirstOffset + i + 1;
        const auto length = static_cast<std::uint32_t>(name.size());
        const std::uint32_t type = 8;
        char* at = page.data() + used;
        std::memcpy(at, &ino, 8);
        std::memcpy(at + 8, &next, 8);
        std::memcpy(at + 16, &length, 4);
        std::memcpy(at + 20, &type, 4);
        std::memset(at + size - 8, 0, 8);
        std::memcpy(at + 24, name.data(), name.size());
        used += size;
        ++listed;
    }
    benchmark::DoNotOptimize(page.data());
    if (started != Clock::time_point{})
        *later += Clock::now() - started;
    return listed;
}

void BM_FolderHintLaterPages(benchmark::State& state)
{
    const auto entries = static_cast<std::size_t>(state.range(0));
    PoolFolder folder(entries);
    std::vector<char> page(kPage);
    Clock::duration unused{};
    folder.list(page, &unused); // the first listing gives the names their ids
    std::vector<std::string> names;
    std::unordered_map<std::string, std::uint64_t> ids;
    for (std::size_t i = 0; i < entries; ++i) {
        names.push_back(name_of(i));
        ids.emplace(names.back(), 1000 + i);
    }
    Clock::duration hint{}, plain{};
    std::size_t hint_entries = 0, plain_entries = 0;
    for (auto _ : state) {
        hint_entries += folder.list(page, &hint);
        plain_entries += baseline_list(names, ids, page, &plain);
    }
    if (hint_entries != plain_entries)
        state.SkipWithError("the hint listed another number of entries");
    // Entries on pages after the first, by each road.
    const double later = static_cast<double>(hint_entries) * (1.0 - double(kPage / 32) / double(entries));
    const double hint_ns = std::chrono::duration<double, std::nano>(hint).count() / later;
    const double plain_ns = std::chrono::duration<double, std::nano>(plain).count() / later;
    state.counters["hint_ns_per_entry"] = hint_ns;
    state.counters["plain_ns_per_entry"] = plain_ns;
    state.counters["ratio"] = hint_ns / plain_ns;
}
BENCHMARK(BM_FolderHintLaterPages)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
