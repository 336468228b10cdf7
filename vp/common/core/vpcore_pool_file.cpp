// The list of a pool's open pool files, their lifetime, and the pool's
// generation number.
#include <chrono>

#include "qx/qx_spinlock.h"
#include "vpcore_member_lookup.h"
#include "vpcore_pool.h"
#include <cassert>

void vpcore_pool_file_link(vpcore_pool_volume* pool, vpcore_pool_file* file)
{
    qx_spinlock_guard hold(pool->files_lock);
    assert(file->back_link == nullptr);       // Pool file F1 (docs/life-cycles.md): linked once
    assert(!vpcore_pool_file_is_stale(file)); // F2: an open links a file found on its members
    file->next = pool->open_files;
    if (file->next != nullptr)
        file->next->back_link = &file->next;
    file->back_link = &pool->open_files;
    pool->open_files = file;
}

void vpcore_pool_file_unlink(vpcore_pool_volume* pool, vpcore_pool_file* file)
{
    qx_spinlock_guard hold(pool->files_lock);
    if (file->back_link != nullptr) {
        *file->back_link = file->next;
        if (file->next != nullptr)
            file->next->back_link = file->back_link;
        file->back_link = nullptr;
        file->next = nullptr;
    }
}

void vpcore_pool_file_retain(vpcore_pool_file* file)
{
    // F3: a reference is only taken from one still held (never from a released file).
    [[maybe_unused]] const std::int32_t before = file->refs.fetch_add(1, std::memory_order_relaxed);
    assert(before > 0);
}

void vpcore_pool_file_release(qx_vpcore_context* core, vpcore_pool_volume* pool, vpcore_pool_file* file)
{
    const std::int32_t before = file->refs.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0); // F4: never released more often than held
    if (before != 1)
        return;
    vpcore_pool_file_unlink(pool, file);
    cleanup_dirty_objects(pool, core->member_sink, nullptr, &file->native_files);
    std::unique_ptr<vpcore_pool_file> owned(file);
}

std::vector<vpcore_pool_file*> vpcore_pool_file_snapshot(vpcore_pool_volume* pool, std::uint64_t object_id)
{
    // Room is made outside the spin lock (allocation may block); a list that
    // grew meanwhile is counted again.
    std::vector<vpcore_pool_file*> out;
    for (std::size_t room = 16;;) {
        out.reserve(room);
        std::size_t needed = 0;
        qx_spinlock_lock(pool->files_lock);
        for (auto* f = pool->open_files; f != nullptr; f = f->next)
            if (object_id == 0 || f->object_id == object_id)
                ++needed;
        if (needed <= out.capacity()) {
            for (auto* f = pool->open_files; f != nullptr; f = f->next) {
                if (object_id == 0 || f->object_id == object_id) {
                    vpcore_pool_file_retain(f);
                    out.push_back(f);
                }
            }
        }
        qx_spinlock_unlock(pool->files_lock);
        if (needed <= out.capacity())
            return out;
        room = needed * 2;
    }
}

void qx_vpcore_update_pool_generation_number(vpcore_pool_volume* pool)
{
    qx_spinlock_guard hold(pool->generation_lock);
    ++pool->generation;
}

std::uint64_t qx_vpcore_get_pool_generation_number(vpcore_pool_volume* pool)
{
    qx_spinlock_guard hold(pool->generation_lock);
    return pool->generation;
}

std::int64_t vpcore_steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
