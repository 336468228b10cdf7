// A call: send the request, wait for the reply or the time-out, and return
// only when the transport holds none of the request's parts.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "qx/internal/msg_inline_send.h"
#include "rpc_internal.h"

namespace qx_rpc {

void complete_call(PendingCall* call, qx_result result)
{
    std::lock_guard guard(call->lock);
    call->result = result;
    call->done = true;
    // Woken under the lock: once it is released the call may be gone.
    call->wake.notify_all();
}

namespace {

// The transport gives back one part of the request.
void release_part(int, void* user_value, std::uint32_t, qx_memtype, void*)
{
    auto* call = static_cast<PendingCall*>(user_value);
    std::lock_guard guard(call->lock);
    // The caller usually still waits for its reply: wake it only when this
    // is what it waits for.
    if (--call->parts_held == 0 && call->waiting_for_parts)
        call->wake.notify_all();
}

// The longest wait a time-out can ask for (about 292 years is the clock's
// limit; a century is plenty).
constexpr std::uint64_t kMaxWaitNs = 100ull * 365 * 24 * 3600 * 1000000000ull;

// Time-out: take the request back if it never left, then settle who owns
// the call's outcome. The call's lock is held on entry and return.
void settle_timeout(Slot& slot, PendingCall& call, std::unique_lock<std::mutex>& lock)
{
    if (call.parts_held > 0) {
        lock.unlock();
        qx_result cancel = qx_messaging_cancel_send(call.async.item);
        lock.lock();
        if (qx_succeeded(cancel) && qx_is_code(cancel, QX_CODE_CANCELLED)) {
            // Cancelled parts are not released through the call-back (a
            // cancel names its send exactly, so it never reaches another's).
            call.parts_held = 0;
        }
        // Otherwise it is on the socket: its release call-backs will come.
    }
    lock.unlock();
    bool listed = false;
    {
        std::lock_guard guard(slot.mutex);
        listed = call.listed;
        if (listed)
            slot.unlink(&call);
    }
    lock.lock();
    if (listed) {
        call.result = qx_error(QX_CODE_WAIT_TIMED_OUT);
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_INFO, "Rpc no. %ll_u has timed out", call.sequence);
        return;
    }
    // A receiver has the call: its reply counts.
    call.wake.wait(lock, [&] { return call.done; });
}

} // namespace

void fail_calls_on(std::uint64_t connection, qx_result why)
{
    for (Slot& slot : g_slots) {
        if (slot.uses.load() == 0)
            continue;
        // Taken off under the slot mutex, completed outside it: a call that
        // times out meanwhile finds itself unlisted and waits for this.
        PendingCall* failed = nullptr;
        {
            std::lock_guard guard(slot.mutex);
            for (PendingCall* call = slot.head; call != nullptr;) {
                PendingCall* next = call->next;
                if (call->connection == connection) {
                    slot.unlink(call);
                    call->next = failed;
                    failed = call;
                }
                call = next;
            }
        }
        while (failed != nullptr) {
            PendingCall* call = failed;
            failed = call->next;
            call->next = nullptr;
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_INFO, "Rpc no. %ll_u failed: its connection closed",
                   call->sequence);
            complete_call(call, why);
        }
    }
}
} // namespace qx_rpc

qx_result qx_rpc_call(qx_rpc_parameters* params, std::uint32_t function_id, const qx_time* timeout,
                      std::uint32_t priority, void* input1, std::uint32_t input1_size, const void* input2,
                      std::uint32_t input2_size, qx_memtype input2_type, void** output1,
                      std::uint32_t* output1_size, void** output2, std::uint32_t* output2_size,
                      qx_memtype output2_type)
{
    using namespace qx_rpc;
    qx_log_call_trace trace(QX_LOG_CAT_RPCLIB, __func__);
    if (params == nullptr || (output1 != nullptr && output1_size == nullptr) ||
        (output2 != nullptr && output2_size == nullptr) || (input1 == nullptr && input1_size != 0) ||
        (input2 == nullptr && input2_size != 0))
        return trace.leave(qx_error(QX_CODE_INVALID_ARGUMENT));
    if (input1_size > QX_MESSAGING_MAX_BUFFER - QX_RPC_HEADER_SIZE)
        return trace.leave(qx_error(QX_CODE_OVERFLOW));

    std::uint16_t port = 0;
    switch (params->address.kind) {
    case qx_address_type_tcpv4:
        port = params->address.port;
        break;
    case qx_address_type_ipv4:
        port = 0;
        break;
    default:
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Unknown address type %d",
               static_cast<int>(params->address.kind));
        return trace.leave(qx_error(QX_CODE_UNEXPECTED));
    }
    const std::uint32_t mport = params->mport;
    if (mport >= kSlots || g_slots[mport].uses.load() == 0)
        return trace.leave(qx_error(QX_CODE_UNEXPECTED));
    Slot& slot = g_slots[mport];

    PendingCall call;
    call.peer_ipv4 = params->address.ipv4;
    call.peer_port = port;
    call.result = qx_error(QX_CODE_UNEXPECTED);
    call.output1 = output1;
    call.output1_size = output1_size;
    if (output1 != nullptr && *output1 != nullptr) {
        call.output1_preset = *output1;
        call.output1_capacity = *output1_size;
    }
    call.output2 = output2;
    call.output2_size = output2_size;
    call.output2_type = output2_type == 0 ? QX_MEMTYPE_PROCESS : output2_type;
    if (output2 != nullptr && *output2 != nullptr) {
        call.output2_preset = *output2;
        call.output2_capacity = *output2_size;
    }

    // The header goes in front of the first input, or alone in a buffer.
    void* header_only = nullptr;
    std::uint8_t* header_bytes = nullptr;
    if (input1 != nullptr) {
        header_bytes = static_cast<std::uint8_t*>(input1) - QX_RPC_HEADER_SIZE;
    } else {
        qx_result result = qx_messaging_allocate(&header_only, QX_RPC_HEADER_SIZE);
        if (qx_failed(result))
            return trace.leave(result);
        header_bytes = static_cast<std::uint8_t*>(header_only);
    }
    qx_rpc_header header{0, function_id, params->flags & QX_RPC_CONTEXT_FLAGS_MASK};
    {
        std::lock_guard guard(slot.mutex);
        header.sequence = slot.next_sequence++;
        call.sequence = header.sequence;
        qx_rpc_header_write(&header, header_bytes);
        slot.append(&call);
    }

    const bool with_input2 = input2 != nullptr && input2_size != 0;
    call.parts_held = with_input2 ? 2 : 1;
    call.async = {nullptr, release_part, &call};
    std::uint64_t connection = 0;
    qx_result result = qx_messaging_send_message_inline_release(
        call.peer_ipv4, port, mport, priority, QX_MEMTYPE_MESSAGING,
        input1_size + std::uint32_t{QX_RPC_HEADER_SIZE}, header_bytes, with_input2 ? input2_type : 0,
        with_input2 ? input2_size : 0, with_input2 ? input2 : nullptr, &call.async, &connection);
    if (qx_failed(result)) {
        {
            std::lock_guard guard(slot.mutex);
            if (call.listed)
                slot.unlink(&call);
        }
        if (header_only != nullptr)
            qx_messaging_deallocate(header_only);
        return trace.leave(result);
    }

    // A connection that closes from now on fails the call through the
    // hook; one that closed before it was recorded is caught here.
    {
        std::lock_guard guard(slot.mutex);
        call.connection = connection;
    }
    if (connection != 0) {
        if (const qx_result state = qx_messaging_connection_state(connection); qx_failed(state))
            fail_calls_on(connection, state);
    }

    const std::uint64_t wait_ns =
        std::min(to_nanoseconds(timeout != nullptr ? timeout : &params->default_timeout), kMaxWaitNs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait_ns);
    std::unique_lock lock(call.lock);
    if (!call.wake.wait_until(lock, deadline, [&] { return call.done; }))
        settle_timeout(slot, call, lock);
    call.waiting_for_parts = true;
    call.wake.wait(lock, [&] { return call.parts_held == 0; });
    result = call.result;
    lock.unlock();
    // A connect that was refused is the only end that surely kept the request from the server.
    if (!qx_is_code(result, QX_CODE_CONNECTION_REFUSED))
        std::atomic_ref(params->requests_out).fetch_add(1);
    if (header_only != nullptr)
        qx_messaging_deallocate(header_only);
    return trace.leave(result);
}
