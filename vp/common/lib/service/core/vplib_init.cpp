// qx_VPLib_Initialize and qx_VPLib_Uninitialize: each step sets its flag only
// when it succeeded, so shut-down and rollback undo exactly what was done.
#include <wx/app.h>
#include <wx/init.h>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_busy_list.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_product.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_store.h"
#include "vplib/vp_vplib_init.h"

namespace {

// Brings the service library up in a fixed order (wxWidgets, store, busy list, share connections,
// RPC server, volume list, kernel calls) and takes it down in reverse. Each flag here says that
// its part is running and must be undone; `undo` is the one place that clears them, both for an
// ordinary shut-down and for the rollback of a start that failed halfway. The flags, the server
// handle and the injected failure are plain globals without a lock, so start, stop and the test
// hooks must not run at the same time.
bool g_wx_started = false;
bool g_store_started = false;
bool g_busy_list_started = false;
bool g_share_list_started = false;
bool g_rpc_server_started = false;
bool g_volume_list_started = false;
bool g_sysctl_started = false;

// Null whenever no server stands: a failed start and `undo` both reset it.
qx_rpc_server_handle g_RpcServer = nullptr;

// The share connections list's start and stop; tests may stand others in.
talvek::service::ShareListCalls real_share_list()
{
    // The list's stop result is dropped, so unlike the store of results from other steps it cannot
    // reach what `undo` returns.
    return {vp_InitNetworkShareConnectionsList, [] { (void)vp_UninitNetworkShareConnectionsList(); }};
}
talvek::service::ShareListCalls g_share_list = real_share_list();
// Steps are numbered from 1 to 8, so 0 matches none and means that no failure is injected.
int g_failing_step = 0;
qx_result g_failing_result = 0;

// The injected failure of `step`, or success when none is set.
bool injected(int step, qx_result* result)
{
    // On a mismatch `result` is left as it was, which lets callers go on with the real call and
    // assign its result themselves.
    if (g_failing_step != step)
        return false;
    *result = g_failing_result;
    return true;
}

bool start_wx()
{
    if (!wxInitialize())
        return false;
    // wxTheApp is the GUI class; the console library only has wxAppConsole.
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        // wxWidgets derives per-application directories from these names, so they are set before
        // later steps can ask for a path.
        app->SetAppName(VP::AppName);
        app->SetVendorName(VP::VendorName);
    }
    return true;
}

// Undoes every step whose flag is set, in reverse. `shutdown` picks the
// wording of the kernel-call line and whether failures become the result.
qx_result undo(bool shutdown)
{
    // A failure does not stop the remaining steps. Each one overwrites `result`, so the last
    // failure wins: if the kernel calls fail with A and the RPC server with B, B is returned.
    qx_result result = qx_success();
    if (g_sysctl_started) {
        qx_result r = vp_SYSCTL_Uninitialize();
        if (qx_failed(r)) {
            if (shutdown)
                QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_SYSCTL_Uninitialize failed! Result is %_r (%_z)",
                        &r, &r);
            else
                QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_SYSCTL_Uninitialize failed Result is %_r (%_z)",
                        &r, &r);
            result = r;
        }
        // Cleared even after a failure, so a second call does not try the same step again.
        g_sysctl_started = false;
    }
    if (g_volume_list_started) {
        qx_result r = vp_volume_list_uninitialize();
        if (qx_failed(r)) {
            QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_volume_list_uninitialize failed! Result is %_r (%_z)",
                    &r, &r);
            result = r;
        }
        g_volume_list_started = false;
    }
    if (g_rpc_server_started) {
        // The server goes down before the port its frames arrive on, the reverse of the start.
        qx_result r = UninitRPCServer(g_RpcServer);
        qx_rpc_disable_mport(VP_RPC_MPORT);
        if (qx_failed(r)) {
            QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "UninitRPCServer failed! Result is %_r (%_z)", &r, &r);
            result = r;
        }
        g_RpcServer = nullptr;
        g_rpc_server_started = false;
    }
    if (g_share_list_started) {
        g_share_list.uninitialize();
        g_share_list_started = false;
    }
    if (g_busy_list_started) {
        vp_UninitPoolBusyList();
        g_busy_list_started = false;
    }
    if (g_store_started) {
        vpd_UninitVPDef();
        g_store_started = false;
    }
    if (g_wx_started) {
        wxUninitialize();
        g_wx_started = false;
    }
    return result;
}

// The server and the message port its frames arrive on; the port is given
// back when the server could not be made whole.
qx_result start_rpc_server()
{
    qx_result r = InitServiceRPCServer(&g_RpcServer);
    if (qx_failed(r)) {
        g_RpcServer = nullptr;
        return r;
    }
    r = qx_rpc_enable_mport(VP_RPC_MPORT);
    if (qx_failed(r)) {
        // The started flag is not set until this function has succeeded, so `undo` would skip this
        // server; it has to be taken down here.
        UninitRPCServer(g_RpcServer);
        g_RpcServer = nullptr;
    }
    return r;
}

// Rolls back and returns the result that caused it; failures during the rollback are logged by
// `undo` but do not hide the cause.
qx_result fail(qx_result result)
{
    undo(false);
    return result;
}

} // namespace

qx_result qx_VPLib_Initialize()
{
    qx_result r = qx_success();

    // An injected failure short-circuits the real start. When the real start fails, `r` still
    // holds success, which is why the return below picks QX_CODE_UNEXPECTED in that case.
    if (injected(1, &r) || !start_wx()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to initialize wxWidgets");
        return fail(g_failing_step == 1 ? r : qx_error(QX_CODE_UNEXPECTED));
    }
    g_wx_started = true;

    qx_char* folder = nullptr;
    if (injected(2, &r) || (folder = VP::GetVPDefDir()) == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get a store path for the VPDs");
        return fail(g_failing_step == 2 ? r : qx_error(QX_CODE_UNEXPECTED));
    }
    if (!injected(3, &r))
        r = vpd_InitVPDef(folder);
    // Freed before the result is looked at, so that success and failure both release it.
    qx_memory_deallocate(folder);
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "InitVPDefLib failed! Result is %_r (%_z)", &r, &r);
        return fail(r);
    }
    g_store_started = true;

    if (!injected(4, &r))
        r = vp_InitPoolBusyList();
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                "Unable to initialize the optimizations list Result is %_r (%_z)", &r, &r);
        return fail(r);
    }
    g_busy_list_started = true;

    if (!injected(5, &r))
        r = g_share_list.initialize();
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                "Unable to initialize the established share connections list Result is %_r (%_z)", &r, &r);
        return fail(r);
    }
    g_share_list_started = true;

    // The service bodies use the store and the busy list, so the server starts after both.
    if (!injected(6, &r))
        r = start_rpc_server();
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "InitServiceRPCServer failed! Result is %_r (%_z)", &r, &r);
        return fail(r);
    }
    g_rpc_server_started = true;

    if (!injected(7, &r))
        r = vp_volume_list_initialize();
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_volume_list_initialize failed! Result is %_r (%_z)", &r,
                &r);
        return fail(r);
    }
    g_volume_list_started = true;

    if (!injected(8, &r))
        r = vp_SYSCTL_Initialize();
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vp_SYSCTL_Initialize failed! Result is %_r (%_z)", &r, &r);
        return fail(r);
    }
    g_sysctl_started = true;
    return qx_success();
}

qx_result qx_VPLib_Uninitialize()
{
    // Safe to repeat: with no flag set nothing is undone and success is returned.
    return undo(true);
}

namespace talvek::service {

void set_share_list_calls(ShareListCalls calls)
{
    // A null member falls back to the real call, so passing two nulls restores both. Set the calls
    // before initialising, as the stop used is the one installed at shut-down.
    const ShareListCalls real = real_share_list();
    g_share_list = {calls.initialize != nullptr ? calls.initialize : real.initialize,
                    calls.uninitialize != nullptr ? calls.uninitialize : real.uninitialize};
}

void set_vplib_failing_step(int step, qx_result result)
{
    g_failing_step = step;
    g_failing_result = result;
}

// Step n is bit n-1. Step 2 merely finds the store's folder and leaves nothing running, so its bit
// stays clear and the store shows as bit 2, for step 3. A complete start gives binary 11111101, or
// 253; after a rollback the value is 0.
unsigned vplib_started_steps()
{
    const bool flags[] = {g_wx_started,          g_store_started,      g_store_started,
                          g_busy_list_started,   g_share_list_started, g_rpc_server_started,
                          g_volume_list_started, g_sysctl_started};
    unsigned bits = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (flags[i] && i != 1)
            bits |= 1u << i;
    return bits;
}

qx_rpc_server_handle vplib_rpc_server()
{
    return g_RpcServer;
}

} // namespace talvek::service
