// The client of the window application's own small server on
// 127.0.0.1:port_of(8556): show it, make it quit, make it refresh its pool
// list, ask for its process id. A failure means no window application is
// running; callers never let it stop a pool operation.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

enum VP_GUI_RPC_FUNCTION : std::uint32_t {
    VP_GUI_RPC_SHOW_UI = 1,
    VP_GUI_RPC_SHUTDOWN_UI = 2,
    VP_GUI_RPC_REFRESH_UI = 3,
    VP_GUI_RPC_GET_PID = 4,
};

namespace VP {
// Made once per process, before other threads send requests; `timeout_ms`
// bounds each call.
qx_result InitializeGUIConnection(std::uint32_t timeout_ms);
qx_result UninitializeGUIConnection();
qx_result SendShowUICommand();
qx_result SendShutdownUICommand();
// Sleeps 100 ms first when `delay` is true.
qx_result SendRefreshUICommand(bool delay);
// The process id is written whatever the reply's result.
qx_result GetRunningInstancePID(std::uint32_t* pid);
} // namespace VP

// The common call of functions 1 to 3.
qx_result SendUICommand(std::uint32_t function);
