// Replies of a server: a stub's outputs, and the marshalling-failure reply.
// Both go back on the connection the request came on and on no other: when
// it is gone the reply is dropped, as a new connection from the caller's
// address and port would be someone else's.
#include "qx/internal/msg_inline_send.h"
#include "rpc_internal.h"

namespace qx_rpc {

namespace {

// User value of a reply whose second output is an RPC buffer.
char g_rpc_buffer_tag;

void free_output2(void* buffer, qx_memtype type, bool rpc_buffer)
{
    if (buffer == nullptr)
        return;
    if (rpc_buffer)
        qx_rpc_memory_deallocate(buffer);
    else if (type == QX_MEMTYPE_MESSAGING)
        qx_messaging_deallocate(buffer);
    else
        qx_memory_deallocate_ex(type, buffer);
}

void release_reply(int is_data1, void* user_value, std::uint32_t, qx_memtype type, void* buffer)
{
    if (is_data1)
        qx_messaging_deallocate(buffer);
    else
        free_output2(buffer, type, user_value == &g_rpc_buffer_tag);
}

} // namespace

bool reply_dropped(const ReplyTo& to, qx_result result)
{
    if (!qx_is_code(result, QX_CODE_TCP_CONNECTION))
        return false;
    QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_DEBUG, "Reply to %_k/%h_u dropped: its connection is gone.", to.ipv4,
           static_cast<unsigned>(to.port));
    return true;
}

qx_result send_reply(const ReplyTo& to, std::uint64_t sequence, std::uint32_t function_id, void* output1,
                     std::uint32_t output1_size, void* output2, std::uint32_t output2_size,
                     qx_memtype output2_type)
{
    const bool rpc_buffer2 = output2_type == 0;
    const qx_memtype type2 = rpc_buffer2 ? QX_MEMTYPE_PROCESS : output2_type;
    if (output2 != nullptr && output2_size == 0) {
        free_output2(output2, type2, rpc_buffer2);
        output2 = nullptr;
    }
    if (output1 == nullptr)
        output1_size = 0;
    if (output1_size > QX_MESSAGING_MAX_BUFFER - QX_RPC_HEADER_SIZE) {
        qx_rpc_memory_deallocate(output1);
        free_output2(output2, type2, rpc_buffer2);
        return qx_error(QX_CODE_OVERFLOW);
    }

    void* data1 = nullptr;
    if (output1 != nullptr) {
        data1 = static_cast<std::uint8_t*>(output1) - QX_RPC_HEADER_SIZE;
    } else {
        qx_result result = qx_messaging_allocate(&data1, QX_RPC_HEADER_SIZE);
        if (qx_failed(result)) {
            free_output2(output2, type2, rpc_buffer2);
            return result;
        }
    }
    const qx_rpc_header header{sequence, function_id, QX_RPC_FLAG_REPLY};
    qx_rpc_header_write(&header, static_cast<std::uint8_t*>(data1));

    qx_messaging_async_handle handle{nullptr, release_reply, rpc_buffer2 ? &g_rpc_buffer_tag : nullptr};
    qx_result result = qx_messaging_reply_inline_release(
        to.connection, to.mport, QX_MESSAGE_PRIORITY_NORMAL, QX_MEMTYPE_MESSAGING,
        output1_size + std::uint32_t{QX_RPC_HEADER_SIZE}, data1, output2 != nullptr ? type2 : 0,
        output2 != nullptr ? output2_size : 0, output2, &handle);
    if (qx_failed(result)) {
        qx_messaging_deallocate(data1);
        free_output2(output2, type2, rpc_buffer2);
    }
    return result;
}

void send_marshaling_failure(const ReplyTo& to, std::uint64_t sequence)
{
    void* buffer = nullptr;
    qx_result result = qx_messaging_allocate(&buffer, QX_RPC_HEADER_SIZE);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR, "Cannot allocate marshaling fail reply. Result is %_r (%_z)",
               &result, &result);
        return;
    }
    const qx_rpc_header header{sequence, 0, QX_RPC_FLAG_REPLY | QX_RPC_FLAG_MARSHALING_FAILURE};
    qx_rpc_header_write(&header, static_cast<std::uint8_t*>(buffer));
    // Queued as replies are: a caller that does not read must not hold the
    // worker (or the receive thread) on its full socket.
    qx_messaging_async_handle handle{nullptr, release_reply, nullptr};
    result = qx_messaging_reply_inline_release(to.connection, to.mport, QX_MESSAGE_PRIORITY_NORMAL,
                                               QX_MEMTYPE_MESSAGING, QX_RPC_HEADER_SIZE, buffer, 0, 0,
                                               nullptr, &handle);
    if (qx_failed(result)) {
        if (!reply_dropped(to, result))
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR,
                   "Cannot send marshaling fail reply to %_k/%h_u. Result is %_r (%_z)", to.ipv4,
                   static_cast<unsigned>(to.port), &result, &result);
        qx_messaging_deallocate(buffer);
    }
}

} // namespace qx_rpc
