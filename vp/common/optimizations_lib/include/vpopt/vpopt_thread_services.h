// The service calls and the run the optimization thread makes, behind one
// interface so tests can script them. ClientThreadServices answers through
// the client API and runs OptimizePool.
#pragma once

#include <wx/string.h>

#include <list>
#include <memory>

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
