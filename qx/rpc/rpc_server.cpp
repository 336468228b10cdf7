// Creating and destroying a server: the stub table, the worker pool, the
// listeners and the mport.
#include <cstring>

#include "qx/qx_thread.h"
#include "rpc_internal.h"

namespace qx_rpc {

namespace {

// Sets up and tears down the server that lives in the g_slots entry of its mport. Creation builds
// everything that can fail first (stub table, address copy, worker pool), then enables the mport,
// publishes the parts under the slot mutex and only then listens; each failure undoes the steps
// before it. Destruction clears `created`, so that dispatch_request takes nothing more, and waits
// for the receivers and then for the requests in flight before it frees the parts. g_enable_mutex
// is held throughout both and is taken before the slot mutex. The two query functions take the
// slot mutex alone.
qx_result invalid(const char* text)
{
    QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "%s", text);
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// A copy of the address list with its end entry; null stands for every
// interface at the default port, written out so that stopping touches only
// this server's listener.
qx_result copy_addresses(const qx_messaging_address* addresses, qx_messaging_address** out)
{
    qx_messaging_address every[2] = {{qx_address_type_tcpv4, 0, qx_messaging_get_tcp_port()},
                                     {qx_address_type_end, 0, 0}};
    const qx_messaging_address* source = addresses != nullptr ? addresses : every;
    std::size_t count = 0;
    while (source[count].kind != qx_address_type_end)
        ++count;
    void* memory = nullptr;
    // The end entry is counted in: a null list has one address, so two entries are allocated and
    // copied.
    qx_result result = qx_memory_allocate(&memory, (count + 1) * sizeof(qx_messaging_address));
    if (qx_failed(result))
        return result;
    std::memcpy(memory, source, (count + 1) * sizeof(qx_messaging_address));
    *out = static_cast<qx_messaging_address*>(memory);
    return qx_success();
}

// Only forgets the pool; the caller has destroyed it by now. Call it with the slot mutex held and
// in_flight at 0, as run() reads the context without the mutex. The mport is left as it is,
// because a later destroy with the same handle still looks up its slot by it.
void free_server_parts(qx_rpc_server_tag& server)
{
    qx_memory_deallocate(server.table);
    qx_memory_deallocate(server.addresses);
    server.table = nullptr;
    server.table_size = 0;
    server.addresses = nullptr;
    server.workers = nullptr;
    server.context = nullptr;
}

} // namespace
} // namespace qx_rpc

// Stubs and addresses are copied, so the caller may release both lists afterwards. The context is
// kept as a bare pointer and must live until destroy returns. `out` is written on success only.
qx_result qx_rpc_server_create(const qx_messaging_address* addresses, std::uint32_t mport,
                               void* server_context, const qx_rpc_stub_descriptor* stubs,
                               qx_rpc_server_handle* out)
{
    using namespace qx_rpc;
    qx_log_call_trace trace(QX_LOG_CAT_RPCLIB, __func__);
    if (stubs == nullptr || stubs[0].stub == nullptr)
        return trace.leave(invalid("RPC server without stubs"));
    if (addresses != nullptr && addresses[0].kind == qx_address_type_end)
        return trace.leave(invalid("RPC server without addresses"));
    if (mport >= kSlots)
        return trace.leave(invalid("Invalid mport"));
    if (out == nullptr)
        return trace.leave(invalid("RPC server without handle"));

    std::lock_guard enable_guard(g_enable_mutex);
    Slot& slot = g_slots[mport];
    // The handle is the address of this member, not an allocation, so it stays readable after
    // destroy.
    qx_rpc_server_tag& server = slot.server;
    {
        std::lock_guard guard(slot.mutex);
        if (slot.uses.load() != 0 && server.created)
            return trace.leave(invalid("Attempt to create already created server"));
    }

    std::uint32_t highest = 0;
    // The table is indexed by function id, so its size follows the highest id, not the number of
    // rows: ids 1 and 106 give 107 entries. UINT32_MAX is refused because adding 1 would wrap the
    // size to 0.
    for (const qx_rpc_stub_descriptor* row = stubs; row->stub != nullptr; ++row)
        highest = row->function_id > highest ? row->function_id : highest;
    if (highest == UINT32_MAX)
        return trace.leave(invalid("Invalid RPC function ID"));
    const std::uint32_t table_size = highest + 1;
    const std::size_t bytes = std::size_t{table_size} * sizeof(qx_rpc_stub);
    if (bytes > 1048576)
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_WARNING, "Allocating %zu bytes of memory.", bytes);
    else
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_DEBUG, "Allocating %zu bytes of memory.", bytes);
    void* memory = nullptr;
    qx_result result = qx_memory_allocate(&memory, bytes);
    if (qx_failed(result))
        return trace.leave(result);
    // Ids without a row stay null, which dispatch_request treats as an unknown function.
    std::memset(memory, 0, bytes);
    auto* table = static_cast<qx_rpc_stub*>(memory);
    for (const qx_rpc_stub_descriptor* row = stubs; row->stub != nullptr; ++row)
        table[row->function_id] = row->stub; // a later row replaces an earlier one

    qx_messaging_address* copy = nullptr;
    result = copy_addresses(addresses, &copy);
    if (qx_failed(result)) {
        qx_memory_deallocate(table);
        return trace.leave(result);
    }

    qx_time idle{};
    qx_time_setSeconds(&idle, 60);
    qx_thread_pool* workers = nullptr;
    result = qx_thread_pool_create(worker, nullptr, QX_RPC_WORKERS_INITIAL, QX_RPC_WORKERS_MAX, &idle,
                                   QX_THREAD_CLASS_NORMAL, &workers);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Cannot create rpc worker pool. Result is %_r (%_z)", &result,
               &result);
        qx_memory_deallocate(copy);
        qx_memory_deallocate(table);
        return trace.leave(result);
    }

    // The mport is enabled and the server marked created before listening,
    // so the first request that can arrive finds the server complete.
    result = enable_locked(mport);
    if (qx_failed(result)) {
        // Nothing has been submitted yet, as the server does not hold the pool before the block
        // below.
        qx_thread_pool_destroy(workers, 0);
        qx_memory_deallocate(copy);
        qx_memory_deallocate(table);
        return trace.leave(result);
    }
    {
        std::lock_guard guard(slot.mutex);
        server.table = table;
        server.table_size = table_size;
        server.context = server_context;
        server.addresses = copy;
        server.mport = mport;
        server.workers = workers;
        server.in_flight = 0;
        server.dispatching = 0;
        server.created = true;
    }
    result = qx_messaging_listen_enable(copy);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR,
               "Cannot listen for rpc server on mport %d. Result is %_r (%_z)", static_cast<int>(mport),
               &result, &result);
        {
            // With the mport enabled, requests may already have been dispatched, so this path
            // drains them in the same order as destroy does.
            std::lock_guard guard(slot.mutex);
            server.created = false;
            server.room.notify_all();
        }
        qx_messaging_listen_disable(copy);
        disable_locked(mport);
        {
            std::unique_lock lock(slot.mutex);
            server.idle.wait(lock, [&] { return server.dispatching == 0; });
        }
        qx_thread_pool_destroy(workers, 1);
        {
            std::unique_lock lock(slot.mutex);
            server.idle.wait(lock, [&] { return server.in_flight == 0; });
            free_server_parts(server);
        }
        return trace.leave(result);
    }
    *out = &server;
    return trace.leave(qx_success());
}

// Waits without a time limit for running stubs. A stub must not call it for its own server: its
// request keeps in_flight above 0 until the stub has returned.
qx_result qx_rpc_server_destroy(qx_rpc_server_handle server)
{
    using namespace qx_rpc;
    qx_log_call_trace trace(QX_LOG_CAT_RPCLIB, __func__);
    if (server == nullptr)
        return trace.leave(invalid("Attempt to destroy not created server"));
    std::lock_guard enable_guard(g_enable_mutex);
    Slot& slot = g_slots[server->mport];
    {
        std::lock_guard guard(slot.mutex);
        if (!server->created)
            return trace.leave(invalid("Attempt to destroy not created server"));
        server->created = false;
        // Receive threads waiting for room test `created` again, find it false and answer with a
        // marshalling failure instead of queueing.
        server->room.notify_all();
    }
    disable_locked(server->mport);
    qx_messaging_listen_disable(server->addresses);
    std::unique_lock lock(slot.mutex);
    // No receiver may still be handing a request to the pool.
    server->idle.wait(lock, [&] { return server->dispatching == 0; });
    // The workers take this mutex to fetch and to finish requests, so it must be free while the
    // pool drains.
    lock.unlock();
    // Requests already queued still run; the table and the context stay
    // until the last of them is done.
    qx_thread_pool_destroy(server->workers, 1);
    lock.lock();
    server->idle.wait(lock, [&] { return server->in_flight == 0; });
    free_server_parts(*server);
    return trace.leave(qx_success());
}

qx_result qx_rpc_server_get_worker_counts(qx_rpc_server_handle server, std::uint32_t* threads,
                                          std::uint32_t* idle_threads)
{
    using namespace qx_rpc;
    if (server == nullptr || threads == nullptr || idle_threads == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Held across the pool call: destroy has to clear `created` under this mutex before it
    // destroys the pool, so the pool exists for the whole query.
    std::lock_guard guard(g_slots[server->mport].mutex);
    if (!server->created)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_thread_pool_get_counts(server->workers, threads, idle_threads);
}

// Counts requests queued but not yet fetched by a worker; those inside a stub are left out. With
// 30 running and 5 queued it gives 5.
qx_result qx_rpc_server_get_waiting_requests(qx_rpc_server_handle server, std::uint32_t* waiting)
{
    using namespace qx_rpc;
    if (server == nullptr || waiting == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::lock_guard guard(g_slots[server->mport].mutex);
    if (!server->created)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *waiting = server->waiting;
    return qx_success();
}
