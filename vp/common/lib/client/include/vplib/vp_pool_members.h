// The members of a pool in the service's order, walked with a range-for over
// the service's member cursor.
#pragma once

#include <iterator>

#include "vplib/vp_client.h"

namespace VP {

// for (void* member : members) ...; then Failed(): a step the service did
// not answer ends the walk early, and FailedAfter() is the member read last
// (null: none was read).
class PoolMembers {
  public:
    explicit PoolMembers(void* pool) : m_pool(pool) {}

    class iterator {
      public:
        using value_type = void*;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        void* operator*() const { return m_member; }
        iterator& operator++()
        {
            m_member = m_walk->Next(m_member);
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return m_member == nullptr; }

      private:
        friend class PoolMembers;
        iterator(PoolMembers* walk, void* member) : m_walk(walk), m_member(member) {}
        PoolMembers* m_walk = nullptr;
        void* m_member = nullptr;
    };

    // Starts the walk again from the first member.
    iterator begin()
    {
        m_failed = false;
        m_failedAfter = nullptr;
        return iterator(this, Next(nullptr));
    }
    std::default_sentinel_t end() const { return {}; }

    bool Failed() const { return m_failed; }
    void* FailedAfter() const { return m_failedAfter; }

  private:
    void* Next(void* after)
    {
        void* member = after;
        if (svc_GetVolumeFromPool(m_pool, &member))
            return member;
        m_failed = true;
        m_failedAfter = after;
        return nullptr;
    }

    void* m_pool;
    bool m_failed = false;
    void* m_failedAfter = nullptr;
};

} // namespace VP
