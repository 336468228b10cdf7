// The optimization server: its RPC set-up, the two stubs, stopping a run,
// the map of running optimizations and the owner's wait. Starting a run is
// in optimization_server_start.cpp.
#include <chrono>
#include <span>
#include <thread>

#include "platform/paths.h"
#include "qx/qx_le.h"
#include "vplib/vp_client.h"
#include "vplib/vp_rpc_server.h"
#include "vpopt/vpopt_optimization_rpc.h"
#include "vpopt/vpopt_optimization_server.h"
#include "vpopt_log.h"
#include "vpopt_server_pools.h"

namespace VP_OPT {

// The stubs' lines carry the stub's name.
#define STUB_LOG(...) QX_LOG_FN(QX_LOG_CAT_VPOPTLIB, QX_LOG_ERROR, texts.function, __VA_ARGS__)

// The entry with a null function ends the table.
const qx_rpc_stub_descriptor OptimizationServer::stubs[] = {
    {kStartOptimizationFunction, &OptimizationServer::StartOptimizationStub},
    {kStopOptimizationFunction, &OptimizationServer::StopOptimizationStub},
    {0, nullptr},
};

// m_ok becomes true only once the RPC server exists. The this pointer handed over here comes back
// to the stubs as their server_context.
OptimizationServer::OptimizationServer()
{
    // InitRPCServer listens on 127.0.0.1 only and applies the service's
    // caller check to every connection.
    qx_result r = InitRPCServer(talvek::port_of(talvek::kOptimizationPort), this, stubs, 0, &m_server);
    if (qx_failed(r)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create the optimization server Result is %_r (%_z)", &r, &r);
        m_server = nullptr;
        return;
    }
    m_ok = true;
}

// The order matters. Closing comes first so that BeginStart refuses new starts, then the RPC
// server goes, and only then are the runs asked to stop and waited for. The lock is not held while
// the RPC server is destroyed, because a command still being served needs it to finish.
OptimizationServer::~OptimizationServer()
{
    {
        std::lock_guard lock(m_lock);
        m_closing = true;
    }
    if (m_server != nullptr) {
        qx_result r = qx_rpc_server_destroy(m_server);
        if (qx_failed(r))
            VPOPT_LOG(QX_LOG_ERROR, "Unable to destroy the optimization server object Result is %_r (%_z)",
                      &r, &r);
    }
    std::unique_lock lock(m_lock);
    // Only the shared stop flag is set, since a thread may be destroying itself at this moment.
    for (auto& [pool, run] : m_optimizations)
        run.stop->store(true);
    m_entryGone.wait(lock, [&] { return NothingRuns(); });
}

bool OptimizationServer::OptimizationsArePending() const
{
    std::lock_guard lock(m_lock);
    return m_pending;
}

// Returns only when the run has left the map, not as soon as the stop is requested. The pool is
// looked up before the lock is taken, so other commands are not held up by it.
qx_result OptimizationServer::StopOptimization(const wxString& poolName)
{
    VP_POOL_HANDLE pool = nullptr;
    qx_result r = FindPoolForOptimization(poolName, pool);
    if (qx_failed(r))
        return r;
    std::unique_lock lock(m_lock);
    auto it = m_optimizations.find(pool);
    if (it == m_optimizations.end() || it->second.thread == nullptr)
        return qx_error(QX_CODE_NOT_OPTIMIZING);
    // The thread may be ending and destroying itself right now: only the
    // shared stop request is touched, and the entry's removal is awaited.
    const std::uint64_t id = it->second.id;
    it->second.stop->store(true);
    m_entryGone.wait(lock, [&] {
        // The id tells runs of one pool apart. If run 4 ends and run 5 of the same pool is entered
        // before this wakes, the wait still ends, because run 4 is gone.
        auto now = m_optimizations.find(pool);
        return now == m_optimizations.end() || now->second.id != id;
    });
    return qx_success(QX_CODE_RECHECKED);
}

// Called from the thread's destructor, so the pointer is only compared and never followed.
void OptimizationServer::RemoveThreadFromOptimizationList(OptimizationThread* thread)
{
    std::lock_guard lock(m_lock);
    m_discarding.erase(thread);
    // Searched by thread and not by pool: a discarded thread may belong to a pool whose entry is
    // another, live run, and that entry must stay.
    for (auto it = m_optimizations.begin(); it != m_optimizations.end(); ++it) {
        if (it->second.thread == thread) {
            m_optimizations.erase(it);
            break;
        }
    }
    // Stops wait for their entry, the owner for an empty map: wake both.
    m_entryGone.notify_all();
}

// Takes back the entry of a run whose thread could not be started. The id check keeps it from
// removing a later run of the same pool.
void OptimizationServer::Forget(VP_POOL_HANDLE pool, std::uint64_t id)
{
    std::lock_guard lock(m_lock);
    auto it = m_optimizations.find(pool);
    if (it != m_optimizations.end() && it->second.id == id)
        m_optimizations.erase(it);
    m_entryGone.notify_all();
}

// The closing flag is tested and the start counted under one lock, so no start slips in after
// closing was set. Each true must be matched by one EndStart.
bool OptimizationServer::BeginStart()
{
    std::lock_guard lock(m_lock);
    if (m_closing)
        return false;
    ++m_starting;
    return true;
}

void OptimizationServer::EndStart()
{
    std::lock_guard lock(m_lock);
    --m_starting;
    m_entryGone.notify_all();
}

// Returns only with the gate closed and m_closing set, after which BeginStart refuses every start.
void OptimizationServer::WaitForRunningOptimizations()
{
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            // A predicate: a spurious wake-up never ends the host while runs go on.
            m_entryGone.wait(lock, [&] { return NothingRuns(); });
        }
        // A client that found this host may be about to send its start:
        // the end waits until none is announced.
        if (m_gate.TryClose()) {
            std::lock_guard lock(m_lock);
            // Asked again because the lock was released after the wait, and a start may have come
            // in before the gate closed. Setting m_closing under this same lock leaves no gap for
            // another.
            if (NothingRuns()) {
                m_closing = true;
                return;
            }
        }
        // Reached when the gate would not close and also when a run turned up after it did.
        m_gate.Reopen();
        // With nothing running, the wait above returns at once, so without this pause the loop
        // would spin while a client is announced.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Shared body of both stubs. The return value tells only whether the request could be read and
// answered; the outcome of the start or stop travels inside the reply.
qx_result OptimizationServer::Serve(const StubTexts& texts, void* input1, std::uint32_t input1_size,
                                    void** output1, std::uint32_t* output1_size)
{
    std::string_view name;
    std::uint64_t expected = 0;
    // A null input is given size zero whatever the caller claimed, and so ends as TooShort.
    const std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(input1),
                                           input1 == nullptr ? 0 : input1_size);
    switch (ReadOptimizationRequest(in, name, expected)) {
    case RequestCheck::TooShort:
        STUB_LOG("%s", texts.tooShort);
        return qx_error(QX_CODE_SERVER_MARSHALING);
    case RequestCheck::SizeMismatch:
        STUB_LOG(texts.mismatch, static_cast<unsigned>(input1_size), static_cast<unsigned>(expected));
        return qx_error(QX_CODE_SERVER_MARSHALING);
    case RequestCheck::NotTerminated:
        STUB_LOG("The pool name does not end with its terminating NUL");
        return qx_error(QX_CODE_SERVER_MARSHALING);
    case RequestCheck::Ok:
        break;
    }
    const wxString poolName = wxString::FromUTF8(name.data(), name.size());
    // An empty text from a name that was not empty means that the conversion failed. A name that
    // really is empty goes on to the pool lookup.
    if (poolName.empty() && !name.empty()) {
        STUB_LOG("Unable to convert the pool name to wxString");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const qx_result result = texts.start ? StartOptimization(poolName) : StopOptimization(poolName);
    void* reply = nullptr;
    qx_result r = qx_rpc_memory_allocate(&reply, kOptimizationReplySize);
    if (qx_failed(r)) {
        STUB_LOG("Unable to allocate memory for the output buffer Result is %_r (%_z)", &r, &r);
        return r;
    }
    // Even a refused start is written here as an ordinary reply, so the client can tell it from a
    // broken call.
    qx_put_le32(static_cast<std::uint8_t*>(reply), result);
    *output1 = reply;
    *output1_size = kOptimizationReplySize;
    return qx_success();
}

qx_result OptimizationServer::StartOptimizationStub(void* server_context, const qx_rpc_parameters*,
                                                    void* input1, std::uint32_t input1_size, void*,
                                                    std::uint32_t, void** output1,
                                                    std::uint32_t* output1_size, void**, std::uint32_t*,
                                                    qx_memtype*)
{
    // The first field selects StartOptimization in Serve, and the second is the name that STUB_LOG
    // puts on its lines.
    static constexpr StubTexts kTexts{true, "StartOptimizationStub", "Size of input buffer is too small",
                                      "Incorrect size of input buffer: %u bytes(expected %u bytes)"};
    return static_cast<OptimizationServer*>(server_context)
        ->Serve(kTexts, input1, input1_size, output1, output1_size);
}

qx_result OptimizationServer::StopOptimizationStub(void* server_context, const qx_rpc_parameters*,
                                                   void* input1, std::uint32_t input1_size, void*,
                                                   std::uint32_t, void** output1, std::uint32_t* output1_size,
                                                   void**, std::uint32_t*, qx_memtype*)
{
    // False selects StopOptimization, so this call is answered only after the run has left the
    // map.
    static constexpr StubTexts kTexts{false, "StopOptimizationStub", "Input size is too small",
                                      "Incorrect input size: %u bytes(expected %u bytes)"};
    return static_cast<OptimizationServer*>(server_context)
        ->Serve(kTexts, input1, input1_size, output1, output1_size);
}

} // namespace VP_OPT
