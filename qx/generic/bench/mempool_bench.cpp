// Item pools: allocate and free one item with N items outstanding, against
// the system allocator and against a plain table scan (the cost a linear
// search for the freed item would have) in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "qx/qx_mempool.h"

namespace {

constexpr std::uint64_t k_item = 128;

void BM_MempoolAllocFree(benchmark::State& state)
{
    const auto outstanding = static_cast<std::size_t>(state.range(0));
    qx_mempool* pool = nullptr;
    qx_mempool_create("bench", k_item, 0, 64, 0, 0, nullptr, &pool);
    std::vector<void*> held(outstanding);
    for (void*& p : held)
        qx_mempool_allocate(pool, &p);
    for (auto _ : state) {
        void* item = nullptr;
        qx_mempool_allocate(pool, &item);
        benchmark::DoNotOptimize(item);
        qx_mempool_deallocate(pool, item);
    }
    for (void* p : held)
        qx_mempool_deallocate(pool, p);
    qx_mempool_destroy(pool);
}
BENCHMARK(BM_MempoolAllocFree)->Arg(0)->Arg(64)->Arg(4096)->Arg(65536);

// Freeing the oldest outstanding item and taking a new one: the freed item
// sits at the front of the table, the last item in use moves into its place.
void BM_MempoolFreeOldest(benchmark::State& state)
{
    const auto outstanding = static_cast<std::size_t>(state.range(0));
    qx_mempool* pool = nullptr;
    qx_mempool_create("bench", k_item, 0, 64, 0, 0, nullptr, &pool);
    std::vector<void*> held(outstanding);
    for (void*& p : held)
        qx_mempool_allocate(pool, &p);
    std::size_t next = 0;
    for (auto _ : state) {
        qx_mempool_deallocate(pool, held[next]);
        qx_mempool_allocate(pool, &held[next]);
        next = (next + 1) % outstanding;
    }
    for (void* p : held)
        qx_mempool_deallocate(pool, p);
    qx_mempool_destroy(pool);
}
BENCHMARK(BM_MempoolFreeOldest)->Arg(64)->Arg(4096)->Arg(65536);

// Baseline: the system allocator.
void BM_MallocFree(benchmark::State& state)
{
    const auto outstanding = static_cast<std::size_t>(state.range(0));
    std::vector<void*> held(outstanding);
    for (void*& p : held)
        p = std::malloc(k_item);
    for (auto _ : state) {
        void* item = std::malloc(k_item);
        benchmark::DoNotOptimize(item);
        std::free(item);
    }
    for (void* p : held)
        std::free(p);
}
BENCHMARK(BM_MallocFree)->Arg(0)->Arg(64)->Arg(4096)->Arg(65536);

// Baseline: a table whose free searches the allocated positions in order.
void BM_LinearScanPoolAllocFree(benchmark::State& state)
{
    const auto outstanding = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<unsigned char>> storage(outstanding + 64, std::vector<unsigned char>(k_item));
    std::vector<void*> table;
    for (auto& s : storage)
        table.push_back(s.data());
    std::size_t in_use = outstanding;
    std::mutex lock;
    for (auto _ : state) {
        void* item = nullptr;
        {
            std::lock_guard g(lock);
            item = table[in_use++];
        }
        benchmark::DoNotOptimize(item);
        std::lock_guard g(lock);
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i] == item) {
                std::swap(table[i], table[in_use - 1]);
                --in_use;
                break;
            }
        }
    }
}
BENCHMARK(BM_LinearScanPoolAllocFree)->Arg(0)->Arg(64)->Arg(4096)->Arg(65536);

} // namespace
