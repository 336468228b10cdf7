// What the stubs share: the bodies a server calls and the buffer of a reply.
#include "stub_support.h"

#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"

namespace vp_rpc {

const vp_service_bodies& bodies_of(void* server_context)
{
    return server_context != nullptr ? *static_cast<const vp_service_bodies*>(server_context)
                                     : vp_g_service_bodies;
}

qx_result allocate_reply(const char* fn, std::uint64_t size, void** buffer)
{
    qx_result r = size > QX_MESSAGING_MAX_DATA - QX_RPC_HEADER_SIZE ? qx_error(QX_CODE_OVERFLOW)
                                                                    : qx_rpc_memory_allocate(buffer, size);
    if (qx_failed(r))
        QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, fn,
                  "Unable to allocate memory for the output buffer Result is %_r (%_z)", &r, &r);
    return r;
}

} // namespace vp_rpc
