// The RPC allocator and receiver that every enabled mport registers on the
// transport: replies complete pending calls, requests go to the server.
#include <cstring>

#include "rpc_internal.h"

namespace qx_rpc {

namespace {

// A second-output buffer of the caller's memory type.
qx_result allocate_typed(qx_memtype type, void** out, std::uint32_t size)
{
    // free_typed makes the same choice, so a buffer must be freed with the type it was allocated
    // with.
    if (type == QX_MEMTYPE_MESSAGING)
        return qx_messaging_allocate(out, size);
    return qx_memory_allocate_ex(type, out, size);
}

void free_typed(qx_memtype type, void* buffer)
{
    if (buffer == nullptr)
        return;
    if (type == QX_MEMTYPE_MESSAGING)
        qx_messaging_deallocate(buffer);
    else
        qx_memory_deallocate_ex(type, buffer);
}

// Hands the reply's outputs to the waiting call and completes it. Returns
// what the transport is to keep.
qx_result finish_reply(PendingCall* call, const qx_rpc_header& header, std::uint32_t data1_size, void* data1,
                       std::uint32_t data2_size, void* data2)
{
    // Cannot wrap: receiver has already turned away messages shorter than the header.
    const auto payload_size = static_cast<std::size_t>(data1_size - QX_RPC_HEADER_SIZE);
    std::uint8_t* payload = static_cast<std::uint8_t*>(data1) + QX_RPC_HEADER_SIZE;
    qx_result keep = qx_success();
    // Held until return. Once it is released the caller may leave and its stack frame with the
    // call may go, so nothing touches the call after that.
    std::lock_guard guard(call->lock);
    qx_result result = qx_success();
    // All checks come before any output is written, so a refused reply leaves the caller's places
    // as they were. The first match decides: with a preset capacity of 100, a payload of 100
    // passes and one of 101 ends in QX_CODE_BUFFER_TOO_SMALL.
    if ((header.flags & QX_RPC_FLAG_MARSHALING_FAILURE) != 0) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_WARNING, "Server marshaling fail reply message received.");
        result = qx_error(QX_CODE_SERVER_MARSHALING);
    } else if (call->output1 != nullptr && call->output1_preset != nullptr &&
               call->output1_capacity < payload_size) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "rpc reply message with too big data1 received (%zu > %zu).",
               payload_size, static_cast<std::size_t>(call->output1_capacity));
        result = qx_error(QX_CODE_BUFFER_TOO_SMALL);
    } else if (call->output1 == nullptr && payload_size != 0) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "rpc reply message with unexpected data1 recevied.");
        result = qx_error(QX_CODE_BUFFER_TOO_SMALL);
    } else if (call->output2 != nullptr && call->output2_preset != nullptr && data2_size != 0 &&
               call->output2_capacity < data2_size) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "rpc reply message with too big data2 received.");
        result = qx_error(QX_CODE_BUFFER_TOO_SMALL);
    } else if (call->output2 == nullptr && data2_size != 0) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "rpc reply message with unexpected data2 recevied.");
        result = qx_error(QX_CODE_BUFFER_TOO_SMALL);
    }

    if (qx_succeeded(result)) {
        if (call->output1 != nullptr) {
            if (call->output1_preset != nullptr) {
                // The bytes are copied, so `keep` stays without a flag and data1 remains the
                // transport's to free.
                std::memcpy(call->output1_preset, payload, payload_size);
            } else {
                // Handed over without a copy: the caller frees the reply's buffer.
                *call->output1 = payload;
                // Tells the transport not to free data1. The caller's pointer lies
                // QX_RPC_HEADER_SIZE bytes into it, which is the distance qx_rpc_memory_deallocate
                // steps back.
                keep = qx_success(QX_MESSAGING_KEEP_DATA1);
            }
            *call->output1_size = static_cast<std::uint32_t>(payload_size);
        }
        if (call->output2 != nullptr) {
            // When the transport read straight into the preset buffer, the caller's pointer is
            // already right and only the size is news.
            if (data2_size != 0 && data2 != call->output2_preset)
                *call->output2 = data2;
            *call->output2_size = data2_size;
            call->output2_allocated = nullptr; // the caller's now
        }
    }
    // After a success this is null and nothing happens; after a refused reply it frees the buffer
    // that the allocator made, which the caller never gets to see.
    free_typed(call->output2_type, call->output2_allocated);
    call->output2_allocated = nullptr;
    // Set by hand rather than through complete_call, which would lock call->lock a second time;
    // std::mutex does not allow that.
    call->result = result;
    call->done = true;
    call->wake.notify_all();
    return keep;
}

} // namespace

// Runs before the second part is read and chooses where it goes. For an ordinary reply it takes
// the waiting call off the list and passes it to receiver in the cookie. Success with
// *data2_buffer left alone lets the transport use its own buffer.
qx_result allocator(void* context, std::uint32_t peer_ipv4, std::uint32_t data1_size, void* data1,
                    std::uint32_t data2_size, qx_memtype* data2_type, void** data2_buffer, void** cookie)
{
    auto* slot = static_cast<Slot*>(context);
    *cookie = nullptr;
    if (data1_size < QX_RPC_HEADER_SIZE) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Short-sized rpc message received.");
        return qx_error(QX_CODE_MARSHALING);
    }
    qx_rpc_header header{};
    qx_rpc_header_read(static_cast<const std::uint8_t*>(data1), &header);
    // Requests and marshalling-failure replies use the transport's buffers.
    if ((header.flags & QX_RPC_FLAG_REPLY) == 0 || (header.flags & QX_RPC_FLAG_MARSHALING_FAILURE) != 0)
        return qx_success();

    // Taken off the list here, so that a call timing out now waits for the
    // receiver rather than leaving while its buffer is being filled.
    PendingCall* call = nullptr;
    {
        std::lock_guard guard(slot->mutex);
        // The port is not known here, so 0 is passed and only the number and the address must
        // match.
        call = slot->take(header.sequence, peer_ipv4, 0);
    }
    if (call == nullptr) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Orphaned rpc reply message received.");
        return qx_error(QX_CODE_NOT_FOUND);
    }
    *cookie = call;
    // The caller wants no second output; should one arrive all the same, finish_reply turns it
    // into an error.
    if (call->output2 == nullptr)
        return qx_success();
    if (call->output2_preset != nullptr) {
        // Too small: the transport reads into its own buffer and the
        // receiver reports it.
        if (call->output2_capacity >= data2_size) {
            *data2_type = call->output2_type;
            *data2_buffer = call->output2_preset;
        }
        // For example, a preset of 4096 bytes takes a second part of 4096 in place, while one of
        // 4097 goes to the transport's buffer and fails the size check in finish_reply.
        return qx_success();
    }
    void* buffer = nullptr;
    qx_result result = allocate_typed(call->output2_type, &buffer, data2_size);
    // The call is already off the list, so neither its time-out nor fail_calls_on can end it any
    // more. It has to be completed here or its caller would wait forever.
    if (qx_failed(result)) {
        // The transport drops the connection without calling the receiver.
        complete_call(call, result);
        return result;
    }
    // Remembered in the call so that receiver or finish_reply can free it if the reply fails.
    call->output2_allocated = buffer;
    *data2_type = call->output2_type;
    *data2_buffer = buffer;
    return qx_success();
}

// The result tells the transport which parts it must not free; plain success leaves both with it.
// Broken or orphaned messages are therefore logged and answered with plain success.
qx_result receiver(void* context, std::uint32_t peer_ipv4, std::uint16_t peer_port, std::uint32_t data1_size,
                   void* data1, std::uint32_t data2_size, qx_memtype, void* data2, void* cookie,
                   qx_result status)
{
    auto* slot = static_cast<Slot*>(context);
    if (data1_size < QX_RPC_HEADER_SIZE) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Short-sized rpc message received.");
        return qx_success();
    }
    qx_rpc_header header{};
    qx_rpc_header_read(static_cast<const std::uint8_t*>(data1), &header);

    if ((header.flags & QX_RPC_FLAG_REPLY) == 0) {
        if (qx_failed(status)) {
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Incomplete rpc request received. Result is %_r (%_z)",
                   &status, &status);
            return qx_success();
        }
        // When the server does not take the request, this stays false and the transport frees both
        // parts.
        bool taken = false;
        dispatch_request(slot, peer_ipv4, peer_port, header, data1_size, data1, data2_size, data2, &taken);
        return taken ? qx_success(QX_MESSAGING_KEEP_BOTH) : qx_success();
    }

    auto* call = static_cast<PendingCall*>(cookie);
    // Without a cookie the allocator took no call, as with marshalling-failure replies, which it
    // lets pass early. The call is looked up now, this time with the port as well.
    if (call == nullptr) {
        std::lock_guard guard(slot->mutex);
        call = slot->take(header.sequence, peer_ipv4, peer_port);
    }
    if (call == nullptr) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR,
               "Orphaned(possibly timed out) rpc reply message received. seq_no is %ll_u", header.sequence);
        return qx_success();
    }
    if (qx_failed(status)) {
        // The second part could not be read; the transport drops the connection.
        {
            // Freed before the call is completed, since the call may be gone afterwards. The inner
            // scope releases the lock first because complete_call takes it itself.
            std::lock_guard guard(call->lock);
            free_typed(call->output2_type, call->output2_allocated);
            call->output2_allocated = nullptr;
        }
        complete_call(call, status);
        return qx_success();
    }
    // The call is off the list, so this reply counts even if the deadline has passed meanwhile:
    // settle_timeout finds the call unlisted and waits for `done`.
    return finish_reply(call, header, data1_size, data1, data2_size, data2);
}

} // namespace qx_rpc
