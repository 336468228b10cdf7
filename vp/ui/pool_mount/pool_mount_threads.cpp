// The mount-thread map and its condition waits.
#include "vpui/pool_mount/pool_mount_threads.h"

#include "vpui/pool_mount/pool_mount_thread.h"

namespace VP_UI {

void PoolMountThreads::Add(void* pool, PoolMountThread* thread)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_threads[pool] = thread;
}

void PoolMountThreads::Remove(void* pool)
{
    // Notified under the lock: a waiter that then destroys the map (the
    // panel going) cannot do so while the notify still runs.
    std::lock_guard<std::mutex> hold(m_lock);
    m_threads.erase(pool);
    m_changed.notify_all();
}

bool PoolMountThreads::Has(void* pool) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_threads.count(pool) != 0;
}

bool PoolMountThreads::Empty() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_threads.empty();
}

std::vector<void*> PoolMountThreads::Pools() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<void*> pools;
    for (const auto& entry : m_threads)
        pools.push_back(entry.first);
    return pools;
}

void PoolMountThreads::AbandonQuestions()
{
    // A thread removes its entry first thing in its destructor: under the
    // lock every listed thread is still whole.
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& entry : m_threads)
        if (entry.second != nullptr)
            entry.second->AbandonQuestions();
}

void PoolMountThreads::WaitUntilGone(void* pool)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_threads.count(pool) == 0; });
}

void PoolMountThreads::WaitUntilEmpty()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_threads.empty(); });
}

} // namespace VP_UI
