// Requests at a server: handing them to the worker pool, and the worker
// that runs a stub and answers.
#include <cstring>

#include "qx/internal/msg_inline_send.h"
#include "rpc_internal.h"

namespace qx_rpc {

namespace {

// A request of `connection` has left the workers (slot mutex held).
void request_done_locked(qx_rpc_server_tag& server, std::uint64_t connection)
{
    auto it = server.per_connection.find(connection);
    if (it == server.per_connection.end())
        return;
    if (--it->second.with_workers == 0)
        server.per_connection.erase(it);
    server.room.notify_all();
}

// Puts the request last among its connection's waiting ones, and the
// connection last in turn when it had none waiting (slot mutex held).
void queue_locked(qx_rpc_server_tag& server, ConnectionWork& work, WorkItem* item)
{
    item->next = nullptr;
    if (work.tail != nullptr) {
        work.tail->next = item;
        work.tail = item;
    } else {
        work.head = work.tail = item;
        work.next_turn = nullptr;
        (server.turn_tail != nullptr ? server.turn_tail->next_turn : server.turn_head) = &work;
        server.turn_tail = &work;
    }
    ++server.waiting;
}

// The oldest waiting request of the connection whose turn it is; that
// connection goes last while it has more (slot mutex held).
WorkItem* take_next_locked(qx_rpc_server_tag& server)
{
    ConnectionWork* work = server.turn_head;
    if (work == nullptr)
        return nullptr;
    server.turn_head = work->next_turn;
    if (server.turn_head == nullptr)
        server.turn_tail = nullptr;
    WorkItem* item = work->head;
    work->head = item->next;
    if (work->head == nullptr) {
        work->tail = nullptr;
    } else {
        work->next_turn = nullptr;
        (server.turn_tail != nullptr ? server.turn_tail->next_turn : server.turn_head) = work;
        server.turn_tail = work;
    }
    --server.waiting;
    return item;
}

void run(WorkItem* item);

} // namespace

void dispatch_request(Slot* slot, std::uint32_t peer_ipv4, std::uint16_t peer_port,
                      const qx_rpc_header& header, std::uint32_t data1_size, void* data1,
                      std::uint32_t data2_size, void* data2, bool* taken)
{
    *taken = false;
    // Called from the request's receive thread: this names its connection.
    const std::uint64_t connection = qx_messaging_current_connection();
    qx_rpc_server_tag& server = slot->server;
    qx_rpc_stub stub = nullptr;
    // Its receive thread waits here, never a worker; a connection that
    // closed meanwhile takes no further request (no reply could reach it).
    if (connection != 0 && qx_failed(qx_messaging_wait_for_room(connection, kUnreadRepliesBound)))
        return;
    {
        std::unique_lock lock(slot->mutex);
        server.room.wait(lock, [&] {
            auto it = server.per_connection.find(connection);
            return !server.created || it == server.per_connection.end() ||
                   it->second.with_workers < kRequestsPerConnection;
        });
        if (!server.created) {
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Unknown mport %d", static_cast<int>(slot->mport));
        } else if (header.function_id >= server.table_size || server.table[header.function_id] == nullptr) {
            // No reply: the caller runs into its time-out.
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Unknown RPC function ID %l_u", header.function_id);
            return;
        } else {
            stub = server.table[header.function_id];
            ++server.dispatching;
            ++server.in_flight;
            ++server.per_connection[connection].with_workers;
        }
    }
    if (stub != nullptr) {
        void* memory = nullptr;
        qx_result result = qx_mempool_allocate(g_work_items, &memory);
        if (qx_succeeded(result)) {
            auto* item = static_cast<WorkItem*>(memory);
            *item = WorkItem{.slot = slot,
                             .stub = stub,
                             .next = nullptr,
                             .connection = connection,
                             .sequence = header.sequence,
                             .data1 = data1,
                             .data2 = data2,
                             .caller_ipv4 = peer_ipv4,
                             .context_flags = header.flags & QX_RPC_CONTEXT_FLAGS_MASK,
                             .function_id = header.function_id,
                             .input1_size = data1_size - std::uint32_t{QX_RPC_HEADER_SIZE},
                             .input2_size = data2 != nullptr ? data2_size : 0,
                             .caller_port = peer_port};
            {
                std::lock_guard guard(slot->mutex);
                queue_locked(server, server.per_connection[connection], item);
            }
            // Submitted without the slot mutex: waking the workers costs a
            // system call that calls and replies need not wait for.
            if (qx_result submitted = qx_thread_pool_submit_work(server.workers, slot);
                qx_failed(submitted)) {
                // The request is queued and taken all the same: without a
                // turn of the pool, this thread serves the waiting ones.
                QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Cannot submit rpc work item. Result is %_r (%_z)",
                       &submitted, &submitted);
                worker(nullptr, slot);
            }
        } else {
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Cannot allocate rpc work item. Result is %_r (%_z)",
                   &result, &result);
        }
        std::lock_guard guard(slot->mutex);
        --server.dispatching;
        if (qx_succeeded(result)) {
            *taken = true;
        } else {
            --server.in_flight;
            request_done_locked(server, connection);
        }
        if (server.dispatching == 0 || server.in_flight == 0)
            server.idle.notify_all();
        if (*taken)
            return;
    }
    send_marshaling_failure({slot->mport, connection, peer_ipv4, peer_port}, header.sequence);
}

void worker(void*, void* turn)
{
    auto* slot = static_cast<Slot*>(turn);
    for (;;) {
        WorkItem* item = nullptr;
        {
            std::lock_guard guard(slot->mutex);
            item = take_next_locked(slot->server);
        }
        if (item == nullptr)
            return;
        run(item);
    }
}

namespace {

void run(WorkItem* item)
{
    Slot* slot = item->slot;
    qx_rpc_server_tag& server = slot->server;

    qx_rpc_parameters caller{};
    caller.address = {qx_address_type_tcpv4, item->caller_ipv4, item->caller_port};
    caller.mport = static_cast<std::uint8_t>(slot->mport);
    caller.flags = item->context_flags;

    void* output1 = nullptr;
    std::uint32_t output1_size = 0;
    void* output2 = nullptr;
    std::uint32_t output2_size = 0;
    qx_memtype output2_type = 0;
    void* input1 =
        item->input1_size != 0 ? static_cast<std::uint8_t*>(item->data1) + QX_RPC_HEADER_SIZE : nullptr;
    // The context and the table stay until the last request in flight is done.
    qx_result result =
        item->stub(server.context, &caller, input1, item->input1_size, item->data2, item->input2_size,
                   &output1, &output1_size, &output2, &output2_size, &output2_type);
    qx_messaging_deallocate(item->data1);
    if (item->data2 != nullptr)
        qx_messaging_deallocate(item->data2);

    // The connection stays open after a failed stub or reply: closing every
    // connection from the caller's address would cut off all other local
    // clients, and even closing the caller's own one would lose the next
    // request it may already have sent on it after reading this answer.
    const ReplyTo to{slot->mport, item->connection, item->caller_ipv4, item->caller_port};
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "stub marshaling failed Result is %_r (%_z)", &result,
               &result);
        send_marshaling_failure(to, item->sequence);
    } else {
        result = send_reply(to, item->sequence, item->function_id, output1, output1_size, output2,
                            output2_size, output2_type);
        if (qx_failed(result) && !reply_dropped(to, result)) {
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "qx_rpc_server_send_reply() failed. Result is %_r (%_z)",
                   &result, &result);
        }
    }
    const std::uint64_t item_connection = item->connection;
    qx_mempool_deallocate(g_work_items, item);

    std::lock_guard guard(slot->mutex);
    request_done_locked(server, item_connection);
    if (--server.in_flight == 0)
        server.idle.notify_all();
}

} // namespace

} // namespace qx_rpc
