// Merged listing of a pool root over in-memory members, and placement
// decisions. Each merged listing is measured against the plain enumeration of
// the same members in the same iteration ("ratio_to_enumerate"); time per
// entry should stay flat from 10k to 100k names.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qx/qx_memory.h"
#include "vpcore_listing.h"
#include "vpcore_member_lookup.h"
#include "vpcore_placement.h"
#include "vpcore_pool.h"
#include "vpcore_registry_internal.h"
#include "vpcore_testing/memory_member_sink.h"

namespace {

using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemoryMemberSink;

// A connected pool over `members` in-memory members and its open root.
struct Pool {
    MemoryMemberSink sink;
    // Both the core and the direct qx_cp_* calls in this file reach the members through this one
    // table, so it has to outlive every handle and volume opened with it.
    qx_cp_sink table{};
    qx_cp_sink* pool_sink = nullptr;
    qx_vpcore_context* core = nullptr;
    vpcore_pool_volume* pool = nullptr;
    vpcore_pool_file* root = nullptr;

    // Members and files go in first, then the pool is registered, looked up, connected and its
    // root opened by hand. Each step uses what the one before produced, and the destructor undoes
    // them in reverse.
    Pool(std::uint32_t members, std::uint32_t names)
    {
        vpcore_pool_outline outline;
        std::memset(outline.pool_guid.bytes, 0x5A, sizeof outline.pool_guid.bytes);
        outline.name = "Bench";
        outline.settings = {1, 0, VPCORE_AMBIGUITY_SHOW_LATEST, 0, 0};
        for (std::uint32_t m = 1; m <= members; ++m) {
            sink.add_member(member_id(m));
            vpcore_member_outline ms;
            std::memcpy(ms.guid.bytes, member_id(m).data(), 16);
            ms.mount_path = "/m" + std::to_string(m);
            ms.priority = m;
            ms.soft_limit = 90;
            outline.members.push_back(ms);
        }
        // Every name on one member; a third of them on a second one too.
        for (std::uint32_t i = 0; i < names; ++i) {
            // The multiplier scatters the names so that they don't arrive sorted: i = 126 gives
            // file-997794, i = 127 gives file-5710. They stay distinct because 1000003 is prime
            // and the product fits 32 bits up to i = 542362.
            const std::string name = "file-" + std::to_string(i * 7919u % 1000003u);
            // With 8 members, i = 3 lands on members 4 and 5, and i = 15 on 8 and, wrapping, 1.
            // 1000 names thus make 1334 records. The second copy needs at least two members to be
            // a separate one.
            sink.put_file(member_id(1 + i % members), name);
            if (i % 3 == 0)
                sink.put_file(member_id(1 + (i + 1) % members), name);
        }
        table = sink.table();
        qx_vpcore_create(nullptr, &table, nullptr, nullptr, nullptr, &pool_sink);
        core = static_cast<qx_vpcore_context*>(pool_sink->context);
        std::vector<std::uint8_t> d;
        vpcore_descriptor_build(outline, &d);
        qx_vpcore_add_pool(pool_sink, d);
        // The pool found here is held until vpcore_release_pool in the destructor.
        vpcore_find_pool(core, &outline.pool_guid, &pool);
        for (auto& e : pool->native_volumes->entries) {
            qx_cp_vol_properties* properties = nullptr;
            qx_cp_volume_connect(&table, e.guid.bytes, nullptr, e.guid.bytes, &e.volume, &properties);
            qx_memory_deallocate(properties);
        }
        // The volumes were connected directly through the member table, so the pool's own mark is
        // set by hand to match.
        pool->connected = 1;
        root = std::make_unique<vpcore_pool_file>().release(); // owned by its last release
        root->object_id = QX_OBJECT_ID_ROOT;
        root->flags = VPCORE_POOL_FILE_ROOT | VPCORE_POOL_FILE_FOLDER;
        // One handle per member, in table order; the position in native_files later serves as the
        // chunk's member index.
        for (auto& e : pool->native_volumes->entries) {
            vpcore_native_file nf;
            get_native_file(&table, &e, nullptr, nullptr, QX_CP_OPEN_READ, &nf, qx_g_handle_invalid_value);
            root->native_files.push_back(nf);
        }
        vpcore_pool_file_link(pool, root);
    }

    ~Pool()
    {
        // The root goes first, while the volumes its member handles belong to are still connected.
        vpcore_pool_file_release(core, pool, root);
        for (auto& e : pool->native_volumes->entries)
            qx_cp_volume_disconnect(&table, e.volume, nullptr);
        // Removing a pool answers QX_CODE_BUSY while it is connected, so the mark is cleared
        // before that call.
        pool->connected = 0;
        // This hold must end before qx_vpcore_destroy, which refuses while a removed pool is still
        // held.
        vpcore_release_pool(pool);
        qx_vpcore_remove_pool(pool_sink, &pool->pool_guid);
        qx_vpcore_destroy(pool_sink);
    }

    // The baseline: what the members alone hand out.
    std::size_t enumerate_members()
    {
        std::size_t records = 0;
        for (const auto& nf : root->native_files) {
            // The handles are shared by all iterations; without the rewind, a second pass would
            // start where the last one ended.
            qx_cp_rewind(&table, nf.volume->volume, nullptr, nf.handle);
            for (;;) {
                // The count goes in as the most records wanted and comes back as the number
                // delivered, so it is set anew each round; zero ends the member.
                std::uint32_t count = 255;
                std::uint64_t size = 0;
                void* buffer = nullptr;
                qx_cp_enumerate(&table, nf.volume->volume, nullptr, &count, &size, &buffer, nf.handle);
                qx_memory_deallocate(buffer);
                if (count == 0)
                    break;
                records += count;
            }
        }
        // Names held by two members count twice here, so this exceeds the size of the merged
        // listing.
        return records;
    }
};

void BM_MergedRootListing(benchmark::State& state)
{
    const auto names = std::uint32_t(state.range(0));
    Pool p(std::uint32_t(state.range(1)), names);
    double merged_total = 0, raw_total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(p.enumerate_members());
        const auto t1 = std::chrono::steady_clock::now();
        // Emptying the cache makes each iteration build the listing anew. It happens after t1, so
        // freeing the previous entries is part of the merged time.
        p.root->listing_cache.clear();
        create_readdir_cache(p.pool, p.root, &p.table, nullptr);
        const auto t2 = std::chrono::steady_clock::now();
        const double merged = std::chrono::duration<double>(t2 - t1).count();
        merged_total += merged;
        raw_total += std::chrono::duration<double>(t1 - t0).count();
        // Only the merged listing is reported as the iteration's time; the enumeration before it
        // enters the ratio alone.
        state.SetIterationTime(merged);
    }
    if (p.root->listing_cache.entries.size() != names)
        state.SkipWithError("listing lost or duplicated names");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * names);
    state.counters["ratio_to_enumerate"] = raw_total > 0 ? merged_total / raw_total : 0;
    // For example, 0.02 s in total over 10 iterations of 10000 names gives 200 ns per entry.
    state.counters["ns_per_entry"] = merged_total * 1e9 / (double(state.iterations()) * names);
}
BENCHMARK(BM_MergedRootListing)
    ->ArgsProduct({{1000, 10000, 100000}, {3, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The merge alone (sort, de-duplication) over chunks collected once:
// the members' own enumeration is left out, so this shows the pool core's
// share of a listing.
void BM_MergeChunks(benchmark::State& state)
{
    const auto names = std::uint32_t(state.range(0));
    Pool p(std::uint32_t(state.range(1)), names);
    std::vector<void*> buffers;
    std::vector<vpcore_listing_chunk> chunks;
    // Collected before the timed loop. The chunks point into these buffers rather than copying
    // them, so each buffer is kept until the last merge is done.
    for (std::uint32_t n = 0; n < p.root->native_files.size(); ++n) {
        const auto& nf = p.root->native_files[n];
        qx_cp_rewind(&p.table, nf.volume->volume, nullptr, nf.handle);
        for (;;) {
            std::uint32_t count = 255;
            std::uint64_t size = 0;
            void* buffer = nullptr;
            qx_cp_enumerate(&p.table, nf.volume->volume, nullptr, &count, &size, &buffer, nf.handle);
            if (count == 0)
                break;
            buffers.push_back(buffer);
            chunks.push_back({static_cast<const std::uint8_t*>(buffer), size, count, n});
        }
    }
    const vpcore_listing_rules rules{VPCORE_AMBIGUITY_SHOW_LATEST, true, false};
    vpcore_listing_entries listing;
    for (auto _ : state) {
        create_complete_readdir_buffer(chunks, rules, &listing);
        benchmark::DoNotOptimize(listing.data());
    }
    // The same listing object goes into every merge, so this also fails if a call adds to the
    // earlier entries instead of replacing them.
    if (listing.size() != names)
        state.SkipWithError("listing lost or duplicated names");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * names);
    for (void* b : buffers)
        qx_memory_deallocate(b);
}
BENCHMARK(BM_MergeChunks)->ArgsProduct({{1000, 10000, 100000}, {3, 8}})->Unit(benchmark::kMillisecond);

// Placement with 8 members through the member sink, against the same
// decision fed by constant figures.
void BM_PlacementDecision(benchmark::State& state)
{
    Pool p(8, 0);
    p.pool->settings.strategy = std::uint32_t(state.range(0));
    p.pool->settings.secondary_strategy = 2;
    // Free space runs from 50000 for the first member to 50700 for the eighth, about 95% used
    // against a soft limit of 90.
    for (std::size_t i = 0; i < p.pool->native_volumes->count(); ++i)
        p.sink.set_space(member_id(i + 1), 1000000, 1000000 - 10000 * 95 + 100 * i); // all over the limit
    std::vector<vpcore_member_facts> facts;
    for (const auto& e : p.pool->native_volumes->entries)
        facts.push_back({e.flags, e.soft_limit, e.affinity});
    vpcore_placement_request pure;
    pure.strategy = p.pool->settings.strategy;
    pure.secondary_strategy = 2;
    pure.members = facts;
    pure.name = "clip.mov";
    // Answers with the same figures as set_space above, 50000 + 100 * i, so both decisions weigh
    // equal members and differ only in how the numbers are fetched.
    const vpcore_space_query fixed = [](std::uint32_t i, std::uint64_t* total, std::uint64_t* free) {
        *total = 1000000;
        *free = 50000 + 100 * i;
        return qx_success();
    };
    double with_sink = 0, pure_total = 0;
    std::uint32_t index = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vpcore_strategy_manager_get_file_distribution(&p.table, p.pool, p.root, "clip.mov", &index);
        const auto t1 = std::chrono::steady_clock::now();
        vpcore_place_file(pure, fixed, &index);
        const auto t2 = std::chrono::steady_clock::now();
        with_sink += std::chrono::duration<double>(t1 - t0).count();
        pure_total += std::chrono::duration<double>(t2 - t1).count();
        // The reported time covers the decision through the sink; the pure one only feeds the
        // ratio.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["ratio_to_pure_decision"] = pure_total > 0 ? with_sink / pure_total : 0;
}
// The argument is the pool's primary strategy, 1 to 4, while the secondary stays at 2.
BENCHMARK(BM_PlacementDecision)->DenseRange(1, 4)->UseManualTime();

} // namespace
