// Item pools. Items are carved from slabs, one slab per growth step, so an
// address maps back to its item by a binary search over the slabs; each
// item remembers its position in the table, which keeps the used items
// first. Handing out and taking back an item are O(log slabs) under the lock.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_mempool.h"
#include "qx/qx_thread.h"

namespace {

// Items are aligned as the system allocator aligns blocks.
constexpr std::uint64_t k_align = alignof(std::max_align_t);

struct slab {
    char* base;
    std::uint32_t first_id; // id of its first item
    std::uint32_t count;
};

} // namespace

struct qx_mempool {
    std::string name;
    std::uint64_t item_size = 0;
    std::uint64_t stride = 0;
    std::uint32_t flags = 0;
    std::uint32_t step = 0;
    std::uint32_t maximum = 0;
    qx_time idle_time{};
    qx_condvar* lock = nullptr; // the pool's mutex, and where full-pool allocations wait
    std::uint32_t waiters = 0;
    std::uint32_t in_use = 0;

    // table[pos] is an item id; positions below in_use are handed out.
    std::vector<std::uint32_t> table;
    std::vector<std::uint32_t> position; // position[id]
    std::vector<char*> address;          // address[id]
    std::vector<slab> slabs;             // sorted by base
    std::vector<qx_memory_ptr<char>> memory;

    std::uint32_t allocated() const { return static_cast<std::uint32_t>(table.size()); }

    // Adds `count` items; on failure the pool is unchanged.
    qx_result grow(std::uint32_t count)
    {
        if (count == 0)
            return qx_success();
        if (stride > SIZE_MAX / count)
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        void* block = nullptr;
        qx_result r = qx_memory_allocate(&block, static_cast<std::size_t>(stride * count));
        if (qx_failed(r))
            return r;
        qx_memory_ptr<char> owned(static_cast<char*>(block));
        const std::uint32_t first = allocated();
        r = qx_guard_allocation([&] {
            table.reserve(first + count);
            position.reserve(first + count);
            address.reserve(first + count);
            slabs.reserve(slabs.size() + 1);
            memory.reserve(memory.size() + 1);
        });
        if (qx_failed(r))
            return r;
        // Nothing below allocates: the pool changes all at once.
        char* base = owned.get();
        for (std::uint32_t i = 0; i < count; ++i) {
            table.push_back(first + i);
            position.push_back(first + i);
            address.push_back(base + stride * i);
        }
        slab s{base, first, count};
        slabs.insert(std::upper_bound(slabs.begin(), slabs.end(), s,
                                      [](const slab& a, const slab& b) { return a.base < b.base; }),
                     s);
        memory.push_back(std::move(owned));
        return qx_success();
    }

    // The id of the item at `p`, or -1 when `p` is not the start of an item.
    std::int64_t id_of(const void* p) const
    {
        const char* c = static_cast<const char*>(p);
        auto it = std::upper_bound(slabs.begin(), slabs.end(), c,
                                   [](const char* v, const slab& s) { return v < s.base; });
        if (it == slabs.begin())
            return -1;
        --it;
        const std::uint64_t offset = static_cast<std::uint64_t>(c - it->base);
        if (offset % stride != 0 || offset / stride >= it->count)
            return -1;
        return it->first_id + static_cast<std::int64_t>(offset / stride);
    }

    void* take() { return address[table[in_use++]]; }
};

qx_result qx_mempool_create(const char* name, std::uint64_t item_size, std::uint32_t flags,
                            std::uint32_t step, std::uint32_t maximum, std::uint32_t reserved,
                            const qx_time* idle_time, qx_mempool** out)
{
    if (name == nullptr || item_size == 0 || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (reserved != 0)
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    std::unique_ptr<qx_mempool> pool;
    if (qx_result r = qx_guard_allocation([&] {
            pool = std::make_unique<qx_mempool>();
            pool->name = name;
        });
        qx_failed(r))
        return r;
    if (item_size > UINT64_MAX - k_align)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    pool->item_size = item_size;
    pool->stride = (item_size + k_align - 1) / k_align * k_align;
    pool->flags = flags;
    pool->step = step == 0 ? QX_MEMPOOL_DEFAULT_STEP : step;
    pool->maximum = maximum;
    if (idle_time != nullptr)
        pool->idle_time = *idle_time;
    qx_result r = qx_condvar_init(&pool->lock);
    if (qx_failed(r))
        return r;
    // The first step is allocated even when it exceeds the maximum.
    r = pool->grow(pool->step);
    if (qx_failed(r)) {
        qx_condvar_uninit(pool->lock);
        return r;
    }
    *out = pool.release();
    return qx_success();
}

qx_result qx_mempool_allocate(qx_mempool* pool, void** item)
{
    if (pool == nullptr || item == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar_guard hold(pool->lock);
    if (pool->in_use < pool->allocated()) {
        *item = pool->take();
        return qx_success();
    }
    if (pool->maximum != 0 && pool->allocated() >= pool->maximum) {
        if ((pool->flags & QX_MEMPOOL_FAIL_WHEN_FULL) != 0)
            return qx_error(QX_CODE_MEMORY_POOL_FULL);
        ++pool->waiters;
        while (pool->in_use >= pool->allocated())
            hold.wait();
        --pool->waiters;
        *item = pool->take();
        return qx_success();
    }
    std::uint64_t target = static_cast<std::uint64_t>(pool->allocated()) + pool->step;
    if (pool->maximum != 0 && target > pool->maximum)
        target = pool->maximum;
    target = std::min<std::uint64_t>(target, UINT32_MAX);
    qx_result r = pool->grow(static_cast<std::uint32_t>(target - pool->allocated()));
    if (qx_failed(r))
        return r;
    *item = pool->take();
    return qx_success();
}

qx_result qx_mempool_deallocate(qx_mempool* pool, void* item)
{
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar_guard hold(pool->lock);
    const std::int64_t id = item == nullptr ? -1 : pool->id_of(item);
    // Only a handed-out item may come back: taking back a free one would move
    // a live item into the free area and hand it out twice.
    if (id < 0 || pool->position[static_cast<std::size_t>(id)] >= pool->in_use) {
        hold.unlock();
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "%p is no item in use of memory pool %s", item,
               pool->name.c_str());
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // Swap with the last item in use so the free items follow the used ones.
    const std::uint32_t pos = pool->position[static_cast<std::size_t>(id)];
    const std::uint32_t last = pool->in_use - 1;
    const std::uint32_t other = pool->table[last];
    pool->table[last] = static_cast<std::uint32_t>(id);
    pool->table[pos] = other;
    pool->position[other] = pos;
    pool->position[static_cast<std::size_t>(id)] = last;
    pool->in_use = last;
    if (pool->waiters > 0)
        hold.unlock_wakeup_single();
    return qx_success();
}

qx_result qx_mempool_destroy(qx_mempool* pool)
{
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::unique_ptr<qx_mempool> owned(pool);
    qx_condvar_uninit(owned->lock);
    return qx_success();
}

qx_result qx_mempool_get_counts(qx_mempool* pool, std::uint32_t* in_use, std::uint32_t* allocated)
{
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar_guard hold(pool->lock);
    if (in_use != nullptr)
        *in_use = pool->in_use;
    if (allocated != nullptr)
        *allocated = pool->allocated();
    return qx_success();
}
