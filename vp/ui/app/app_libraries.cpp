// Start-up of the libraries step by step, and its undoing by InitStatus.
#include "private/app_libraries.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_rpc_server.h"

namespace VP_UI {
namespace {

// Brings the libraries up in a fixed order and takes them down in reverse. RealLibrarySteps
// supplies the functions for both directions, InitializeLibraries records its progress in
// m_initStatus, and UninitializeLibraries reads that number to choose what to undo. A failed start
// undoes nothing itself, so the caller still has to call UninitializeLibraries.
constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::uint32_t kGuiConnectionTimeoutMs = 10000;

qx_result CreateServiceContext(std::uint32_t timeoutMs, qx_rpc_parameters** context)
{
    return RpcCreateContext(kLoopback, talvek::port_of(talvek::kServicePort), timeoutMs, context);
}

// The handle comes by reference, so that the global itself becomes null and not a copy of it.
void CloseServiceContext(qx_rpc_parameters*& context)
{
    RpcCloseContext(context);
    context = nullptr;
}

} // namespace

// The functions capture nothing and work on process-wide handles, so a closing step finds what the
// creating step stored even after the struct was moved.
LibrarySteps RealLibrarySteps()
{
    LibrarySteps s;
    s.initRuntime = [] {
        // With an error code, a failed folder creation does not throw and start-up goes on; only
        // qx_init's result decides this step.
        std::error_code ignored;
        std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);
        qx_log_use("file:///var/log/vpui.log");
        qx_thread_use();
        qx_timer_use();
        qx_socket_use();
        qx_messaging_use(0, 0);
        qx_rpc_use();
        return qx_init();
    };
    s.openUserLog = [] { return qx_userlog_init("file:///var/log/talvek.log"); };
    s.createContext = [] {
        return CreateServiceContext(VP_SERVICE_RPC_TIMEOUT_MS, &VP::g_hServiceRpcContext);
    };
    s.createFastContext = [] {
        return CreateServiceContext(VP_SERVICE_FAST_RPC_TIMEOUT_MS, &VP::g_hServiceFastRpcContext);
    };
    s.enablePort = [] { return qx_rpc_enable_mport(VP_RPC_MPORT); };
    s.connectGui = [] { return VP::InitializeGUIConnection(kGuiConnectionTimeoutMs); };
    s.cleanupRuntime = [] { qx_cleanup(); };
    s.closeContext = [] { CloseServiceContext(VP::g_hServiceRpcContext); };
    s.closeFastContext = [] { CloseServiceContext(VP::g_hServiceFastRpcContext); };
    s.disablePort = [] { qx_rpc_disable_mport(VP_RPC_MPORT); };
    s.disconnectGui = [] { VP::UninitializeGUIConnection(); };
    return s;
}

bool AppLibraries::InitializeLibraries()
{
    m_initStatus = 0;
    qx_result r = m_steps.initRuntime();
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "qx_init() failed Result is %_r (%_z)", &r, &r);
        return false;
    }
    // Set before the remaining steps, so that a failure in the very next one still gets the
    // runtime cleaned up.
    m_initStatus = 1;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_INFO, "======  UI started  ======");
    // The next failures each end start-up with the status reached so far.
    struct Step {
        const std::function<qx_result()>& run;
        const char* failure;
    };
    // The position here fixes the status number: createContext at index 1 gives 2, connectGui at
    // index 4 gives 5. Moving or inserting a step also means changing the thresholds in
    // UninitializeLibraries.
    const Step steps[] = {
        {m_steps.openUserLog, "Unitialization of userlog module failed Result is %_r (%_z)"},
        {m_steps.createContext, "Error creating service rpc context Result is %_r (%_z)"},
        {m_steps.createFastContext, "Error creating fast service rpc context Result is %_r (%_z)"},
        {m_steps.enablePort, "Unable to enable vp messaging port. Result is %_r (%_z)"},
        {m_steps.connectGui, "Unable to initialize UI connection Result is %_r (%_z)"},
    };
    // If enablePort (i = 3) fails, the status stays at the 3 set after createFastContext, so both
    // contexts and the runtime are undone later, but not the port.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        r = steps[i].run();
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, steps[i].failure, &r, &r);
            return false;
        }
        // The user log is no step of its own.
        if (i > 0)
            m_initStatus = static_cast<int>(i) + 1;
    }
    return true;
}

void AppLibraries::UninitializeLibraries()
{
    // A status outside 0 to 5 is logged and left as it is, with nothing undone.
    if (m_initStatus < 0 || m_initStatus > 5) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Invalid InitStatus value: %d", m_initStatus);
        return;
    }
    if (m_initStatus >= 5)
        m_steps.disconnectGui();
    if (m_initStatus >= 4)
        m_steps.disablePort();
    if (m_initStatus >= 3)
        m_steps.closeFastContext();
    if (m_initStatus >= 2)
        m_steps.closeContext();
    // The closing line has to be logged before the runtime is cleaned up.
    if (m_initStatus >= 1) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_INFO, "======  UI stopped  ======");
        m_steps.cleanupRuntime();
    }
    m_initStatus = 0;
}

} // namespace VP_UI
