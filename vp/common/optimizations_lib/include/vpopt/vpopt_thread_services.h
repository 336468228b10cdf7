// The service calls and the run the optimization thread makes, behind one
// interface so tests can script them. ClientThreadServices answers through
// the client API and runs OptimizePool.
#pragma once

#include <wx/string.h>

#include <list>
#include <memory>
#include <utility>

#include "vplib/vp_handles.h"
#include "vpopt/vpopt_types.h"

namespace VP_OPT {

class OptimizationThreadBase;

class ThreadServices {
  public:
    virtual ~ThreadServices() = default;
    virtual bool GetPoolName(VP_POOL_HANDLE pool, wxString& name) = 0;
    // The pool's members that another pool has taken over.
    virtual bool CheckPoolMembersOwners(VP_POOL_HANDLE pool, std::list<void*>& members) = 0;
    virtual bool BusyListQuery(VP_POOL_HANDLE pool, unsigned& status) = 0;
    virtual bool BusyListAdd(VP_POOL_HANDLE pool, unsigned status) = 0;
    virtual bool BusyListHeartbeat(VP_POOL_HANDLE pool) = 0;
    virtual bool BusyListRemove(VP_POOL_HANDLE pool) = 0;
    // Asks a running window application to refresh its pool list.
    virtual void RefreshUI() = 0;
    virtual OptimizeReturnCode Optimize(OptimizationThreadBase* thread, VP_POOL_HANDLE pool,
                                        const wxString& rootPath) = 0;
};

// A pool that is always free to optimize, under a fixed name; what runs is
// left to the deriving class (benches and receivers' tests).
class FreePoolThreadServices : public ThreadServices {
  public:
    explicit FreePoolThreadServices(wxString poolName) : m_poolName(std::move(poolName)) {}
    bool GetPoolName(VP_POOL_HANDLE, wxString& name) override
    {
        name = m_poolName;
        return true;
    }
    bool CheckPoolMembersOwners(VP_POOL_HANDLE, std::list<void*>&) override { return true; }
    bool BusyListQuery(VP_POOL_HANDLE, unsigned& status) override
    {
        status = 0;
        return true;
    }
    bool BusyListAdd(VP_POOL_HANDLE, unsigned) override { return true; }
    bool BusyListHeartbeat(VP_POOL_HANDLE) override { return true; }
    bool BusyListRemove(VP_POOL_HANDLE) override { return true; }
    void RefreshUI() override {}

  private:
    wxString m_poolName;
};

class ClientThreadServices : public ThreadServices {
  public:
    bool GetPoolName(VP_POOL_HANDLE pool, wxString& name) override;
    bool CheckPoolMembersOwners(VP_POOL_HANDLE pool, std::list<void*>& members) override;
    bool BusyListQuery(VP_POOL_HANDLE pool, unsigned& status) override;
    bool BusyListAdd(VP_POOL_HANDLE pool, unsigned status) override;
    bool BusyListHeartbeat(VP_POOL_HANDLE pool) override;
    bool BusyListRemove(VP_POOL_HANDLE pool) override;
    void RefreshUI() override;
    OptimizeReturnCode Optimize(OptimizationThreadBase* thread, VP_POOL_HANDLE pool,
                                const wxString& rootPath) override;
};

} // namespace VP_OPT
