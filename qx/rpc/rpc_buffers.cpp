// RPC buffers: messaging buffers with room for the RPC header in front.
#include "rpc_internal.h"

// Hands out messaging buffers whose usable part starts QX_RPC_HEADER_SIZE bytes in, so qx_rpc_call
// can write its header in front of the first input without a copy; freeing steps back by the same
// amount.
qx_result qx_rpc_memory_allocate(void** out, std::uint64_t size)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    // Compared by subtraction because size + QX_RPC_HEADER_SIZE could wrap.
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
