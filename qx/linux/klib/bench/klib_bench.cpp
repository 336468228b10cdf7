// Costs of the file system's locks and sort, each beside a standard-library
// baseline run in the same process (compare the pairs, not absolute times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <vector>

#include "qx/qx_qsort.h"
#include "qx/qx_rwlock.h"
#include "qx/qx_spinlock.h"

namespace {

// The lock is static, so all threads of a run (1, 2, 4, then 8) share it; with readers only, the
// cost measured is that of updating shared lock state.
void BM_RwlockReadBaseline(benchmark::State& state)
{
    static std::shared_mutex m;
    for (auto _ : state) {
        m.lock_shared();
        m.unlock_shared();
    }
}
BENCHMARK(BM_RwlockReadBaseline)->ThreadRange(1, 8);

void BM_RwlockRead(benchmark::State& state)
{
    // Initialised once even when several threads enter together, so no thread can use the lock
    // before it exists.
    static qx_rwlock* lock = [] {
        qx_rwlock* l = nullptr;
        qx_rwlock_create_ex(&l, 1);
        return l;
    }();
    for (auto _ : state) {
        qx_rwlock_lock_read(lock);
        qx_rwlock_unlock_read(lock);
    }
}
BENCHMARK(BM_RwlockRead)->ThreadRange(1, 8);

void BM_SpinlockBaseline(benchmark::State& state)
{
    static std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_SpinlockBaseline)->ThreadRange(1, 4);

void BM_Spinlock(benchmark::State& state)
{
    // One lock for all threads, as in the baseline; a lock per thread would hide contention.
    static qx_spinlock* lock = [] {
        qx_spinlock* l = nullptr;
        qx_spinlock_init(&l);
        return l;
    }();
    for (auto _ : state) {
        qx_spinlock_lock(lock);
        qx_spinlock_unlock(lock);
    }
}
BENCHMARK(BM_Spinlock)->ThreadRange(1, 4);

// Records of a merged listing: a few dozen bytes each.
struct Entry {
    std::int32_t priority;
    char rest[44];
};

std::vector<Entry> entries(std::size_t n)
{
    // The fixed seed gives both sorts identical input for a given size, which keeps the pair
    // comparable.
    std::mt19937 random(3);
    std::vector<Entry> v(n);
    for (Entry& e : v)
        e.priority = static_cast<std::int32_t>(random() % 100);
    return v;
}

int by_priority(const void* a, const void* b)
{
    // The subtraction cannot overflow because priorities lie in 0 to 99: 3 against 99 gives -96,
    // so a sorts first.
    return static_cast<const Entry*>(a)->priority - static_cast<const Entry*>(b)->priority;
}

void BM_SortBaseline(benchmark::State& state)
{
    const std::vector<Entry> input = entries(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Sorting works in place, so each pass needs a fresh unsorted copy; both sorts pay for it
        // inside the timing.
        std::vector<Entry> v = input;
        std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_SortBaseline)->Arg(8)->Arg(32)->Arg(256);

void BM_Qsort(benchmark::State& state)
{
    const std::vector<Entry> input = entries(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<Entry> v = input;
        qx_qsort(v.data(), v.size(), sizeof(Entry), by_priority);
        benchmark::DoNotOptimize(v.data());
    }
}
// Comparisons grow as n(n-1)/2: 28 for 8 entries, 32640 for 256.
BENCHMARK(BM_Qsort)->Arg(8)->Arg(32)->Arg(256);

} // namespace
