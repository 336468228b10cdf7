// Start-up and shut-down of talvekcli, and the run of its one command.
#include "cli_startup.h"

#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "cli_execute.h"
#include "cli_optimizations.h"
#include "cli_parse.h"
#include "platform/paths.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_rpc_server.h"

namespace VP_CLI {

// Brings the process up in numbered stages, runs one command and takes the stages down again.
// Initialize raises gs_InitState after each stage that succeeds and returns at the first that
// fails, without undoing the earlier ones; Uninitialize reads that number to undo just what was
// reached. main expects the stages to be up already, and turns the parse and the command's result
// into exit status 0 or 1.
wxString g_ExecutableName;
wxString g_InstanceTokenUniqueName;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::uint32_t kGuiTimeoutMs = 500;
// How long a new host waits for its first start before it may end.
constexpr auto kHostGracePeriod = std::chrono::milliseconds(2000);

// How far start-up got: 0 nothing, 1 wxWidgets, 2 runtime modules, 3 message
// port, 4 service context, 5 GUI connection.
int gs_InitState = 0;
std::unique_ptr<wxLogNull> gs_wxLogDisabler;
const wxString gs_AppName = "TalvekCmdLineTool";

// Names Initialize as the logging function, so the macro suits only failures inside it.
#define INIT_FAILED(...) QX_LOG_FN(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Initialize", __VA_ARGS__)

} // namespace

bool Initialize()
{
    if (!wxInitialize()) {
        INIT_FAILED("Unable to initialize wxWidgets");
        return false;
    }
    gs_InitState = 1;
    // The user id keeps the names of different users apart: for root it is
    // "TalvekCmdLineToolrootOptimizationServer".
    g_InstanceTokenUniqueName = gs_AppName + wxGetUserId() + "OptimizationServer";
    // wxWidgets' own log messages stay suppressed for as long as this object lives, until CleanUp
    // resets it.
    gs_wxLogDisabler = std::make_unique<wxLogNull>();

    // Passing an error code keeps create_directories from throwing on a file system error;
    // start-up goes on even if the folder cannot be made.
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Log), ignored);
    qx_log_use("file:///var/log/vpcli.log");
    qx_thread_use();
    qx_socket_use();
    qx_rpc_use();
    qx_messaging_use(0, 0);
    qx_result r = qx_init();
    if (qx_failed(r)) {
        INIT_FAILED("Unable to initialize qxlib. Result is %_r (%_z)", &r, &r);
        return false;
    }
    gs_InitState = 2;

    r = qx_rpc_enable_mport(VP_RPC_MPORT);
    if (qx_failed(r)) {
        INIT_FAILED("Unable to enable Talvekmport Result is %_r (%_z)", &r, &r);
        return false;
    }
    gs_InitState = 3;

    // Making the context does not connect: help and version never need the
    // service.
    r = RpcCreateContext(kLoopback, talvek::port_of(talvek::kServicePort), VP_SERVICE_RPC_TIMEOUT_MS,
                         &VP::g_hServiceRpcContext);
    if (qx_failed(r)) {
        INIT_FAILED("Unable to create RPC context for communication with the service Result is %_r (%_z)", &r,
                    &r);
        return false;
    }
    gs_InitState = 4;

    r = VP::InitializeGUIConnection(kGuiTimeoutMs);
    if (qx_failed(r)) {
        INIT_FAILED("Unable to initialize UI connection Result is %_r (%_z)", &r, &r);
        return false;
    }
    gs_InitState = 5;
    return true;
}

// The client goes first, then the server, and the server's instance object last, so that it
// outlives the server it belongs to.
void CleanUp()
{
    gs_wxLogDisabler.reset();
    g_pOptimizationClient.reset();
    g_pOptimizationServer.reset();
    g_pOptimizationServerInstance.reset();
}

void Uninitialize()
{
    // This must precede the switch, since these objects have to be gone before the libraries under
    // them are shut down.
    CleanUp();
    // Each case undoes its own stage and falls into the one below, giving the reverse of start-up
    // order. If enabling the message port failed, the state is 2: only qx_cleanup and
    // wxUninitialize run.
    switch (gs_InitState) {
    case 5:
        VP::UninitializeGUIConnection();
        [[fallthrough]];
    case 4:
        RpcCloseContext(VP::g_hServiceRpcContext);
        VP::g_hServiceRpcContext = nullptr;
        [[fallthrough]];
    case 3:
        qx_rpc_disable_mport(VP_RPC_MPORT);
        [[fallthrough]];
    case 2:
        qx_cleanup();
        [[fallthrough]];
    case 1:
        wxUninitialize();
        [[fallthrough]];
    default:
        break;
    }
    // Back at 0, a second call finds no stage left to undo.
    gs_InitState = 0;
}

int main(int argc, char** argv)
{
    g_ExecutableName = argc > 0 ? wxString::FromUTF8(argv[0]) : wxString();
    wxArrayString args;
    ConvertArguments(argc, argv, args);
    Command command;
    // The order matters: the command word is checked before parsing, and the last check needs the
    // command type that ParseCommand fills in.
    if (!CommandWordIsText(argc, argv) || !ParseCommand(args, command) ||
        !WordArgumentsAreText(argc, argv, command)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Supplied arguments are incorrect");
        return 1;
    }
    if (!ExecuteCommand(command)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to execute the supplied command");
        return 1;
    }
    // Only a process that hosts optimizations lingers here; others return as soon as their command
    // is done.
    if (CurrentProcessIsHostingOptimizations()) {
        std::this_thread::sleep_for(kHostGracePeriod);
        // Always asked: besides waiting for the runs, it closes the server
        // to new starts, so that none begins as this process ends.
        if (g_pOptimizationServer != nullptr)
            g_pOptimizationServer->WaitForRunningOptimizations();
    }
    return 0;
}

} // namespace VP_CLI
