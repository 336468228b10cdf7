// The optimization server: lets talvekcli start and stop optimizations that
// run on threads of the process owning the server (the optimization host),
// and lets that owner wait until the last one has ended. It listens on
// 127.0.0.1 only and serves only administrators (the service's caller check).
#pragma once

#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "qx/qx_rpc.h"
#include "vplib/vp_handles.h"
#include "vpopt/vpopt_host_clients.h"

namespace VP_OPT {

class OptimizationThread;

class OptimizationServer {
  public:
    OptimizationServer();
    // Refuses new starts, stops the server, then asks every running
    // optimization to stop and waits for it: no thread outlives the server
    // it reports to.
    ~OptimizationServer();
    OptimizationServer(const OptimizationServer&) = delete;
    OptimizationServer& operator=(const OptimizationServer&) = delete;

    bool IsOk() const { return m_ok; }
    bool OptimizationsArePending() const;

    // The results are those of the reply (QX_CODE_RECHECKED success, 59, 189, 190,
    // 191, 192 or 3), with this process's source.
    qx_result StartOptimization(const wxString& poolName);
    qx_result StopOptimization(const wxString& poolName);

    static qx_result StartOptimizationStub(void* server_context, const qx_rpc_parameters* caller,
                                           void* input1, std::uint32_t input1_size, void* input2,
                                           std::uint32_t input2_size, void** output1,
                                           std::uint32_t* output1_size, void** output2,
                                           std::uint32_t* output2_size, qx_memtype* output2_type);
    static qx_result StopOptimizationStub(void* server_context, const qx_rpc_parameters* caller, void* input1,
                                          std::uint32_t input1_size, void* input2, std::uint32_t input2_size,
                                          void** output1, std::uint32_t* output1_size, void** output2,
                                          std::uint32_t* output2_size, qx_memtype* output2_type);
    static const qx_rpc_stub_descriptor stubs[];

    // Called by an optimization thread this server started, as it ends.
    void RemoveThreadFromOptimizationList(OptimizationThread* thread);
    // Blocks until no optimization runs and no client is announced (see
    // vpopt_host_clients.h); from then on starts are refused, so nothing
    // begins as the owner ends.
    void WaitForRunningOptimizations();

  private:
    struct RunningOptimization {
        OptimizationThread* thread;              // never touched once it runs
        std::shared_ptr<std::atomic<bool>> stop; // the run's stop request
        std::uint64_t id;                        // tells apart runs of one pool
    };

    struct StubTexts {
        bool start;
        const char* function;
        const char* tooShort;
        const char* mismatch;
    };
    qx_result Start(const wxString& poolName);
    qx_result Serve(const StubTexts& texts, void* input1, std::uint32_t input1_size, void** output1,
                    std::uint32_t* output1_size);
    void Forget(VP_POOL_HANDLE pool, std::uint64_t id);
    void Discard(OptimizationThread* thread);
    bool NothingRuns() const { return m_optimizations.empty() && m_discarding.empty() && m_starting == 0; }
    // Admits a start unless the owner is ending; a start admitted holds the
    // owner's end until it has been answered.
    bool BeginStart();
    void EndStart();

    qx_rpc_server_handle m_server = nullptr;
    std::map<VP_POOL_HANDLE, RunningOptimization> m_optimizations;
    std::set<OptimizationThread*> m_discarding; // created, never run, ending
    mutable std::mutex m_lock;                  // guards the map and the flags below
    std::condition_variable m_entryGone;
    bool m_ok = false;
    bool m_pending = false; // an optimization was started; never cleared
    bool m_closing = false; // the owner is ending: starts are refused
    int m_starting = 0;     // starts admitted and not yet answered
    std::uint64_t m_nextId = 1;
    HostEndGate m_gate; // held from the owner's end on
};

} // namespace VP_OPT
