// RPC buffers (messaging buffers with room for the RPC header in front) and
// the header's byte layout.
#include "rpc_internal.h"

void qx_rpc_header_write(const qx_rpc_header* header, std::uint8_t bytes[QX_RPC_HEADER_SIZE])
{
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(header->sequence >> (8 * i));
    for (int i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<std::uint8_t>(header->function_id >> (8 * i));
        bytes[12 + i] = static_cast<std::uint8_t>(header->flags >> (8 * i));
    }
}

void qx_rpc_header_read(const std::uint8_t bytes[QX_RPC_HEADER_SIZE], qx_rpc_header* header)
{
    std::uint64_t sequence = 0;
    std::uint32_t function_id = 0;
    std::uint32_t flags = 0;
    for (int i = 7; i >= 0; --i)
        sequence = (sequence << 8) | bytes[i];
    for (int i = 3; i >= 0; --i) {
        function_id = (function_id << 8) | bytes[8 + i];
        flags = (flags << 8) | bytes[12 + i];
    }
    *header = {sequence, function_id, flags};
}

qx_result qx_rpc_memory_allocate(void** out, std::uint64_t size)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    if (size > QX_MESSAGING_MAX_BUFFER - QX_RPC_HEADER_SIZE)
        return qx_error(QX_CODE_OVERFLOW);
    void* buffer = nullptr;
    qx_result result = qx_messaging_allocate(&buffer, size + QX_RPC_HEADER_SIZE);
    if (qx_failed(result))
        return result;
    *out = static_cast<std::uint8_t*>(buffer) + QX_RPC_HEADER_SIZE;
    return qx_success();
}

void qx_rpc_memory_deallocate(void* buffer)
{
    if (buffer != nullptr)
        qx_messaging_deallocate(static_cast<std::uint8_t*>(buffer) - QX_RPC_HEADER_SIZE);
}
