// The real service for GUI tests: kova, kovabd, shareattachd and talvekd
// started by the run script in the test's TALVEK_ROOT and a port offset of
// this process, and the client API's contexts connected to it. Stopped (and
// the contexts closed) when the object goes.
#pragma once

#include <string>

#include "qx/qx_rpc.h"
#include "rpc_runtime.h"

namespace VP_UI::testing {

class RealService {
  public:
    // `root`: the test's TALVEK_ROOT (already set in the environment).
    explicit RealService(std::string root);
    // In a case a parent runs in a new process: the parent's root and port
    // offset, inherited in the environment; only Connect makes sense.
    struct ParentsService {};
    explicit RealService(ParentsService);
    ~RealService();
    RealService(const RealService&) = delete;
    RealService& operator=(const RealService&) = delete;

    // Starts the processes and connects; false with Output() telling why.
    bool Start();
    // Only connects the client API to a service another process started
    // (a test's child); Stop then leaves the service running.
    bool Connect();
    void Stop();
    // What the run script printed.
    std::string Output() const;

  private:
    // A watcher out of this process's tree runs the stop when this process
    // ends without Stop (killed at a test's time limit, crashed), so no
    // daemon outlives its test.
    void WatchForAnEndWithoutStop();
    void DismissWatcher();

    std::string root_;
    std::string offset_;
    talvek::testing::RpcRuntime runtime_{"VPUI_TEST_LOG"};
    qx_rpc_parameters* context_ = nullptr;
    bool mport_ = false;
    bool started_ = false;
    int watcher_ = -1; // this process's end of the watcher's socket pair
};

} // namespace VP_UI::testing
