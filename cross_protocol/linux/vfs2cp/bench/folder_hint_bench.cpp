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

#include "qx/qx_init.h"
#include "qx/qx_kthread.h"
#include "temp_root.h"
#include "vfs2cp/qx_vfs2cp_folder_hint.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vfs2cp/qx_vfs2cp_node.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"
#include "vpcore_testing/memory_member_sink.h"

namespace {

using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemoryMemberSink;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 32 * 1024;
constexpr std::uint64_t kFirstOffset = 2; // after "." and ".."

QXGUID guid_of(const std::array<std::uint8_t, 16>& bytes)
{
    QXGUID g;
    std::memcpy(g.bytes, bytes.data(), sizeof g.bytes);
    return g;
}

std::string name_of(std::size_t i)
{
    char name[16];
    std::snprintf(name, sizeof name, "f%06zu", i);
    return name;
}

// A pool of two in-memory members and the mount record over it, with one
// folder "d" of `entries` files on the first member.
class PoolFolder {
  public:
    explicit PoolFolder(std::size_t entries)
    {
        qx_kthread_use();
        check(qx_init());
        check(qx_cp_context_init());
        check(qx_vfs2cp_idcache_init());
        vpcore_pool_outline outline;
        std::memset(outline.pool_guid.bytes, 0xA5, sizeof outline.pool_guid.bytes);
        outline.name = "Pool";
        for (std::uint32_t i = 1; i <= 2; ++i) {
            check(members_.add_member(member_id(i)));
            vpcore_member_outline m;
            m.guid = guid_of(member_id(i));
            m.mount_path = "/mnt/m" + std::to_string(i);
            m.priority = i;
            outline.members.push_back(m);
        }
        for (std::size_t i = 0; i < entries; ++i)
            check(members_.put_file(member_id(1), "d/" + name_of(i)));
        std::vector<std::uint8_t> descriptor;
        check(vpcore_descriptor_build(outline, &descriptor));
        table_ = members_.table();
        check(qx_vpcore_create(nullptr, &table_, nullptr, nullptr, nullptr, &sink_));
        check(qx_vpcore_add_pool(sink_, descriptor));
        const QXGUID machine = guid_of(member_id(99));
        qx_cp_vol_properties* properties = nullptr;
        check(qx_cp_volume_connect(sink_, outline.pool_guid.bytes, nullptr, machine.bytes, &volume_,
                                   &properties));
        qx_memory_deallocate(properties);
        check(qx_vfs2cp_mount_data_create(sink_, volume_, qx_vfs2cp_mount_options{}, nullptr, &mount_));
        fuse_entry_param entry{};
        if (qx_vfs2cp_get_vnode(mount_, mount_->root, 0, QX_VFS2CP_STREAM_DATA, "d", false, open(), {0, 0},
                                &entry, &folder_) != 0)
            throw std::runtime_error("no folder node");
    }
    ~PoolFolder()
    {
        qx_vfs2cp_forget(folder_, 1);
        qx_vfs2cp_mount_data_destroy(mount_, false);
        qx_cp_volume_disconnect(sink_, volume_, nullptr);
        QXGUID g;
        std::memset(g.bytes, 0xA5, sizeof g.bytes);
        qx_vpcore_remove_pool(sink_, &g);
        qx_vpcore_destroy(sink_);
        qx_vfs2cp_idcache_uninit();
        qx_cp_context_uninit();
        qx_cleanup();
    }
    PoolFolder(const PoolFolder&) = delete;
    PoolFolder& operator=(const PoolFolder&) = delete;

    // Lists the folder once through a new hint; the time of the pages after
    // the first is added to `later`. Returns the entries listed.
    std::size_t list(std::vector<char>& page, Clock::duration* later)
    {
        qx_vfs2cp_folder_hint* hint = nullptr;
        if (qx_vfs2cp_add_folder_hint(folder_, open(), &hint) != 0)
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
    qx_cp_handle open(const char* path = "d")
    {
        qx_cp_handle h = qx_g_handle_invalid_value;
        check(qx_cp_open(sink_, volume_, nullptr, path, QX_CP_OPEN_READ, &h, qx_g_handle_invalid_value));
        return h;
    }

    talvek::testing::TempRoot root_;
    MemoryMemberSink members_;
    qx_cp_sink table_{};
    qx_cp_sink* sink_ = nullptr;
    qx_cp_volume_handle volume_ = nullptr;
    qx_vfs2cp_mount_data* mount_ = nullptr;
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
