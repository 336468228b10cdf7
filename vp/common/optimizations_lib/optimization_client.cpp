// talvekcli's client of the optimization host.
#include <span>
#include <string>

#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_memory.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_strings.h"
#include "vpopt/vpopt_optimization_client.h"
#include "vpopt/vpopt_optimization_rpc.h"
#include "vpopt_log.h"

namespace VP_OPT {

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::uint32_t kCallTimeoutMs = 60000;

} // namespace

// A failure is only logged here. The object stays usable with a null context, and each later
// command then returns false.
OptimizationClient::OptimizationClient()
{
    qx_result r =
        RpcCreateContext(kLoopback, talvek::port_of(talvek::kOptimizationPort), kCallTimeoutMs, &m_context);
    if (qx_failed(r)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create rpc context Result is %_r (%_z)", &r, &r);
        m_context = nullptr;
    }
}

OptimizationClient::~OptimizationClient()
{
    if (m_context == nullptr)
        return;
    qx_result r = RpcCloseContext(m_context);
    if (qx_failed(r))
        VPOPT_LOG(QX_LOG_ERROR, "Unable to close the rpc context Result is %_r (%_z)", &r, &r);
}

bool OptimizationClient::SendStartOptimizationCommand(const wxString& poolName, std::uint32_t& result)
{
    return SendOptimizationCommand(poolName, kStartOptimizationFunction, result);
}

bool OptimizationClient::SendStopOptimizationCommand(const wxString& poolName, std::uint32_t& result)
{
    return SendOptimizationCommand(poolName, kStopOptimizationFunction, result);
}

// True means that the host answered, not that the command worked: result then holds the host's own
// code, which may be an error. When the call fails or the reply is malformed, result holds that
// error and the return is false. The earlier returns leave result untouched, so a caller must not
// read it after false unless it was set beforehand.
bool OptimizationClient::SendOptimizationCommand(const wxString& poolName, std::uint32_t functionId,
                                                 std::uint32_t& result)
{
    if (m_context == nullptr) {
        VPOPT_LOG(QX_LOG_ERROR, "Invalid rpc context");
        return false;
    }
    qx_char* converted = nullptr;
    if (!VP::ConvertStringFrom_wxString_To_qx_char(poolName, &converted)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to convert the pool name to qx_char string");
        return false;
    }
    // Takes over the converted buffer, so every return below releases it. The view in text points
    // into it.
    qx_memory_ptr<qx_char> name(converted);
    const std::string_view text(name.get());

    void* request = nullptr;
    const std::size_t size = OptimizationRequestSize(text.size());
    qx_result r = qx_rpc_memory_allocate(&request, size);
    if (qx_failed(r)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to allocate memory for the input buffer Result is %_r (%_z)", &r, &r);
        return false;
    }
    WriteOptimizationRequest(std::span(static_cast<std::uint8_t*>(request), size), text);

    void* reply = nullptr;
    std::uint32_t replySize = 0;
    r = qx_rpc_call(m_context, functionId, nullptr, 0, request, static_cast<std::uint32_t>(size), nullptr, 0,
                    0, &reply, &replySize, nullptr, nullptr, 0);
    // The request is finished with once the call returns, whatever its outcome.
    qx_rpc_memory_deallocate(request);
    bool ok = false;
    if (qx_failed(r)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to call the remote function Result is %_r (%_z)", &r, &r);
        result = r;
    } else if (replySize != kOptimizationReplySize || reply == nullptr) {
        VPOPT_LOG(QX_LOG_ERROR, "Incorrect size of output buffer: %u bytes, expected %u bytes",
                  static_cast<unsigned>(replySize), static_cast<unsigned>(kOptimizationReplySize));
        result = qx_error(QX_CODE_CLIENT_MARSHALING);
    } else {
        // Read as little-endian, the order in which the server's Serve writes it.
        result = qx_get_le32(static_cast<const std::uint8_t*>(reply));
        ok = true;
    }
    // Reached on all three branches, after the code has been copied out of the buffer.
    qx_rpc_memory_deallocate(reply);
    return ok;
}

} // namespace VP_OPT
