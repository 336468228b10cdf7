// Object-id map: inserts and lookups in folders of 10k and 100k names, and a
// listing that assigns an id to every name of a folder. Per-name cost must
// stay flat from 10k to 100k (a listing must not turn quadratic); the
// baseline is a plain std::unordered_map doing the same work in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cp/object_id_map.h"
#include "qx/qx_memory.h"

namespace {

std::vector<std::string> make_names(std::size_t n)
{
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        names.push_back("file-" + std::to_string(i * 7919 % 1000003) + ".dat");
    return names;
}

struct MapFixture {
    qx_object_id_map_factory* factory = nullptr;
    qx_object_id_map* map = nullptr;
    std::uint64_t folder = 0;

    MapFixture()
    {
        qx_object_id_map_create_factory(0, '\x01', '\x03', &factory);
        qx_object_id_map_create(factory, nullptr, QX_OBJECT_ID_ROOT, QX_OBJECT_ID_MAP_CASE_SENSITIVE, &map);
        qx_object_id_map_get_id_by_name(map, QX_OBJECT_ID_ROOT, "folder", &folder);
    }
    ~MapFixture()
    {
        qx_object_id_map_destroy(map);
        qx_object_id_map_destroy_factory(factory);
    }
    void fill(const std::vector<std::string>& names)
    {
        std::uint64_t id = 0;
        for (const auto& n : names)
            qx_object_id_map_get_id_by_name(map, folder, n.c_str(), &id);
    }
};

// Every name of a folder is new: the first listing of a folder.
void BM_MapInsertFolder(benchmark::State& state)
{
    auto names = make_names(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        MapFixture f;
        f.fill(names);
        benchmark::DoNotOptimize(f.map);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every name is known: a listing of a folder that was listed before.
void BM_MapLookupFolder(benchmark::State& state)
{
    auto names = make_names(static_cast<std::size_t>(state.range(0)));
    MapFixture f;
    f.fill(names);
    std::uint64_t id = 0;
    for (auto _ : state) {
        for (const auto& n : names)
            qx_object_id_map_get_id_by_name(f.map, f.folder, n.c_str(), &id);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A folder's names looked up in batches of 1024, as a listing asks: one
// look-up per batch under one lock. `shuffled`: in no order of their ids
// (files made in another order than a listing hands them out).
void lookup_in_batches(benchmark::State& state, bool shuffled)
{
    auto names = make_names(static_cast<std::size_t>(state.range(0)));
    MapFixture f;
    f.fill(names);
    std::vector<std::string_view> views(names.begin(), names.end());
    std::uint64_t seed = 42; // a fixed shuffle
    for (std::size_t i = views.size(); shuffled && i > 1; --i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::swap(views[i - 1], views[(seed >> 33) % i]);
    }
    std::vector<std::uint64_t> ids(names.size());
    constexpr std::size_t kBatch = 1024;
    for (auto _ : state) {
        for (std::size_t at = 0; at < views.size(); at += kBatch) {
            const std::size_t n = std::min(kBatch, views.size() - at);
            qx_object_id_map_get_ids_by_names(f.map, f.folder, std::span(views).subspan(at, n),
                                              std::span(ids).subspan(at, n));
        }
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MapLookupFolderBatched(benchmark::State& state)
{
    lookup_in_batches(state, false);
}

void BM_MapLookupFolderBatchedShuffled(benchmark::State& state)
{
    lookup_in_batches(state, true);
}

// A listing after churn: a third of the names were released and come back
// with new ids, and the path of every entry is asked for once.
void BM_MapListingAfterChurn(benchmark::State& state)
{
    auto names = make_names(static_cast<std::size_t>(state.range(0)));
    MapFixture f;
    std::vector<std::uint64_t> ids(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        qx_object_id_map_get_id_by_name(f.map, f.folder, names[i].c_str(), &ids[i]);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < names.size(); i += 3)
            qx_object_id_map_release_id(f.map, ids[i]);
        state.ResumeTiming();
        for (std::size_t i = 0; i < names.size(); ++i) {
            qx_object_id_map_get_id_by_name(f.map, f.folder, names[i].c_str(), &ids[i]);
            qx_char* path = nullptr;
            qx_object_id_map_get_path_by_id(f.map, ids[i], &path);
            qx_memory_deallocate(path);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Baseline: the same names in a plain hash map.
void BM_BaselineUnorderedMapInsert(benchmark::State& state)
{
    auto names = make_names(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<std::string, std::uint64_t> m;
        std::uint64_t next = 3;
        for (const auto& n : names)
            m.try_emplace(n, next++);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BaselineUnorderedMapLookup(benchmark::State& state)
{
    auto names = make_names(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<std::string, std::uint64_t> m;
    std::uint64_t next = 3;
    for (const auto& n : names)
        m.try_emplace(n, next++);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto& n : names)
            sum += m.find(n)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The growth check in one number: the per-name cost of listing a folder of
// 100k new names over that of a folder of 10k, measured side by side. About
// 1 (cache effects allow up to ~3) is linear; a quadratic listing gives ~10.
void BM_ListingGrowth100kOver10k(benchmark::State& state)
{
    auto small = make_names(10000);
    auto large = make_names(100000);
    double ratio = 0;
    for (auto _ : state) {
        auto per_name = [](const std::vector<std::string>& names) {
            MapFixture f;
            auto start = std::chrono::steady_clock::now();
            f.fill(names);
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            return took.count() / static_cast<double>(names.size());
        };
        double a = per_name(small);
        double b = per_name(large);
        ratio = b / a;
        state.SetIterationTime(a * small.size() + b * large.size());
    }
    state.counters["per_name_ratio"] = ratio;
}

} // namespace

BENCHMARK(BM_ListingGrowth100kOver10k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsertFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLookupFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLookupFolderBatched)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLookupFolderBatchedShuffled)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapListingAfterChurn)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineUnorderedMapInsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineUnorderedMapLookup)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
