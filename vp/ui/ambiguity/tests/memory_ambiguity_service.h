// The analyses' service held in memory: pools with their mounted members
// and stored statuses, and, on request, a walk that waits for the test's
// word (or a stop request) before it runs.
#pragma once

#include <wx/thread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "vpui/ambiguity/ambiguity_analyses.h"

namespace VP_UI::testing {

class MemoryAmbiguityService : public AmbiguityService {
  public:
    struct Pool {
        wxString name;
        wxArrayString names, roots; // mounted members
        unsigned members = 0;       // all members, mounted or not
        unsigned status = 0;
        wxString report;
    };

    bool GetPoolName(void* pool, wxString& name) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        name = At(pool).name;
        return true;
    }
    bool GetMountedMembers(void* pool, wxArrayString& names, wxArrayString& roots, bool& skipped) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        names = At(pool).names;
        roots = At(pool).roots;
        skipped = At(pool).members > roots.size();
        return true;
    }
    bool CountMembers(void* pool, unsigned& count) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        count = At(pool).members;
        return true;
    }
    bool GetStatus(void* pool, unsigned& status, wxString& report) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        status = At(pool).status;
        report = At(pool).report;
        return true;
    }
    bool SetStatus(void* pool, unsigned status, const wxString& report) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        At(pool).status = status;
        At(pool).report = report;
        return true;
    }
    bool NextPool(void** pool) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto next = *pool == nullptr ? m_pools.begin() : m_pools.upper_bound(*pool);
        *pool = next == m_pools.end() ? nullptr : next->first;
        return true;
    }
    bool FindAmbiguities(const wxArrayString& names, const wxArrayString& roots, AmbiguityFindings& findings,
                         wxThread* thread) override
    {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            const bool first = m_started++ == 0;
            ++m_waiting;
            m_changed.notify_all();
            // A listing that takes long whatever is asked of the thread.
            while (first && m_holdFirst)
                m_changed.wait_for(lock, std::chrono::milliseconds(5));
            // Polls the stop request, as the walk does.
            while (m_hold && !thread->TestDestroy())
                m_changed.wait_for(lock, std::chrono::milliseconds(5));
            --m_waiting;
            ++m_walked;
            m_changed.notify_all();
        }
        return AmbiguityService::FindAmbiguities(names, roots, findings, thread);
    }

    void Add(void* pool, Pool state)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pools[pool] = std::move(state);
    }
    Pool Get(void* pool)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return At(pool);
    }
    // Walks wait until Release while held.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = false;
        m_changed.notify_all();
    }
    // The first walk waits until ReleaseFirst, even once asked to stop.
    void HoldFirstThroughStop()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holdFirst = true;
    }
    void ReleaseFirst()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holdFirst = false;
        m_changed.notify_all();
    }
    // Waits until `count` walks wait (or have passed the wait, for Walked).
    bool WaitUntilWaiting(int count)
    {
        return WaitFor([&] { return m_waiting >= count; });
    }
    bool WaitUntilWalked(int count)
    {
        return WaitFor([&] { return m_walked >= count; });
    }

  private:
    Pool& At(void* pool) { return m_pools.at(pool); }
    template <class Done> bool WaitFor(Done done)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), done);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<void*, Pool> m_pools;
    bool m_hold = false;
    bool m_holdFirst = false;
    int m_started = 0;
    int m_waiting = 0;
    int m_walked = 0;
};

} // namespace VP_UI::testing
