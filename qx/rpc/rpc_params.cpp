// Client contexts: the server's address, the mport and the default time-out.
#include <atomic>
#include <new>

#include "rpc_internal.h"

// Builds, reads and frees the client context that qx_rpc_call takes: a copy of the server's
// address, the mport, the default time-out, the flags and a count of requests. The context must
// outlive the calls that use it, since a call still adds to the count after its wait has ended.
// That count is changed and read atomically, so it can be read while calls run.
qx_result qx_rpc_params_create(const qx_messaging_address* address, std::uint32_t mport,
                               int use_server_params, qx_rpc_parameters** out, const qx_time* default_timeout)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    if (use_server_params) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR,
               "using server params for rpc communication is not implemented yet");
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    }
    if (address == nullptr || mport >= qx_rpc::kSlots)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result result = qx_memory_allocate(&memory, sizeof(qx_rpc_parameters));
    if (qx_failed(result))
        return result;
    // Value-initialised, so that fields not assigned below do not keep what the raw memory held.
    auto* params = new (memory) qx_rpc_parameters{};
    params->address = *address;
    params->mport = static_cast<std::uint8_t>(mport);
    if (default_timeout != nullptr)
        params->default_timeout = *default_timeout;
    else
        qx_time_setMilliseconds(&params->default_timeout, QX_RPC_DEFAULT_TIMEOUT_MS);
    // With no flag set, both the endian and the UTF query answer native.
    params->flags = 0;
    *out = params;
    return qx_success();
}

qx_result qx_rpc_params_destroy(qx_rpc_parameters* params)
{
    qx_memory_deallocate(params);
    return qx_success();
}

qx_result qx_rpc_params_get_address(const qx_rpc_parameters* params, qx_messaging_address* out)
{
    if (params == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = params->address;
    return qx_success();
}

int qx_rpc_params_is_native_endian(const qx_rpc_parameters* params)
{
    return (params->flags & QX_RPC_CONTEXT_FOREIGN_ENDIAN) == 0;
}

int qx_rpc_params_is_native_utf(const qx_rpc_parameters* params)
{
    return (params->flags & QX_RPC_CONTEXT_FOREIGN_UTF) == 0;
}

std::uint64_t qx_rpc_params_requests_out(const qx_rpc_parameters* params)
{
    // The const_cast is there only to form the atomic_ref; nothing is written. Calls whose send
    // failed at once or whose connection was refused are not in the count.
    return std::atomic_ref(const_cast<qx_rpc_parameters*>(params)->requests_out).load();
}
