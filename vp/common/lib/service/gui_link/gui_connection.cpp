// Requests to the window application: one synchronous call each, no input,
// a reply of exactly 4 bytes (int32 result) or 8 for the process id.
#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_rpc_server.h"

namespace {

// Sends numbered requests to a server on the loopback address through one shared RPC context.
// InitializeGUIConnection must create that context before a request is sent, and
// UninitializeGUIConnection closes it. Requests go through call, which checks the reply's size,
// copies it out and returns the result held in its first four bytes; the process id request reads
// four more bytes after those.
constexpr std::uint16_t kGuiPort = 8556;
constexpr std::uint32_t kLoopback = 0x7F000001;

// Null until InitializeGUIConnection sets it and again after closing. No lock guards it here, so
// requests must not overlap with either.
qx_rpc_parameters* g_hUIRpcContext = nullptr;

// Calls `function` and checks the reply's size; a reply of that size is
// copied into `reply` and *got set, whatever its result.
qx_result call(std::uint32_t function, std::uint8_t* reply, std::uint32_t expected, bool* got)
{
    *got = false;
    void* output = nullptr;
    std::uint32_t size = 0;
    qx_result r = qx_rpc_call(g_hUIRpcContext, function, nullptr, QX_MESSAGE_PRIORITY_NORMAL, nullptr, 0,
                              nullptr, 0, 0, &output, &size, nullptr, nullptr, 0);
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to call the remote function Result is %_r (%_z)", &r,
                &r);
        qx_rpc_memory_deallocate(output);
        return r;
    }
    // The size is checked before the copy, so the caller's array needs exactly `expected` bytes
    // and a short reply is not read past its end.
    if (size != expected || output == nullptr) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                "Incorrect size of output buffer: %u bytes, expected %u bytes", size, expected);
        qx_rpc_memory_deallocate(output);
        return qx_error(QX_CODE_CLIENT_MARSHALING);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(output);
    for (std::uint32_t i = 0; i < expected; ++i)
        reply[i] = bytes[i];
    *got = true;
    qx_rpc_memory_deallocate(output);
    // One return value carries both transport failures and the application's own result; `got`
    // tells them apart.
    r = static_cast<qx_result>(qx_get_le32(reply));
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Remote function has failed Result is %_r (%_z)", &r, &r);
    return r;
}

} // namespace

// Fits functions whose reply is four bytes; an 8-byte process id reply would fail the size check.
qx_result SendUICommand(std::uint32_t function)
{
    std::uint8_t reply[4] = {};
    bool got = false;
    return call(function, reply, sizeof(reply), &got);
}

namespace VP {

qx_result InitializeGUIConnection(std::uint32_t timeout_ms)
{
    qx_result r = RpcCreateContext(kLoopback, talvek::port_of(kGuiPort), timeout_ms, &g_hUIRpcContext);
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                "Unable to create RPC context for UI RPC client Result is %_r (%_z)", &r, &r);
    return r;
}

qx_result UninitializeGUIConnection()
{
    qx_result r = RpcCloseContext(g_hUIRpcContext);
    g_hUIRpcContext = nullptr;
    return r;
}

qx_result SendShowUICommand()
{
    return SendUICommand(VP_GUI_RPC_SHOW_UI);
}

qx_result SendShutdownUICommand()
{
    return SendUICommand(VP_GUI_RPC_SHUTDOWN_UI);
}

qx_result SendRefreshUICommand(bool delay)
{
    if (delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return SendUICommand(VP_GUI_RPC_REFRESH_UI);
}

qx_result GetRunningInstancePID(std::uint32_t* pid)
{
    std::uint8_t reply[8] = {};
    bool got = false;
    qx_result r = call(VP_GUI_RPC_GET_PID, reply, sizeof(reply), &got);
    // Tests `got`, not `r`, and leaves *pid untouched when no valid reply came. Bytes 4 to 7 are
    // little-endian: D2 04 00 00 gives 1234.
    if (got && pid != nullptr)
        *pid = qx_get_le32(reply + 4);
    return r;
}

} // namespace VP
