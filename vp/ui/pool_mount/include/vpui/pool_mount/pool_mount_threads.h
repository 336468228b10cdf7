// The panel's map from pool to its running mount or dismount thread. An
// entry exists from just before the thread runs until its object is gone;
// the thread removes its own entry. The waits block on a condition.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace VP_UI {

class PoolMountThread;

class PoolMountThreads {
  public:
    void Add(void* pool, PoolMountThread* thread);
    // Any thread; wakes the waits.
    void Remove(void* pool);
    bool Has(void* pool) const;
    bool Empty() const;
    std::vector<void*> Pools() const;
    // The owner goes: every running thread's questions are answered No.
    void AbandonQuestions();
    void WaitUntilGone(void* pool);
    void WaitUntilEmpty();

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<void*, PoolMountThread*> m_threads;
};

} // namespace VP_UI
