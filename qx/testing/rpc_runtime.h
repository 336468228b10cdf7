// The runtime with the transport and RPC started for one test (in whatever
// TALVEK_ROOT the test set), and stopped at the end. Logging is off unless
// the named environment variable gives the log destinations.
#pragma once

#include <stdlib.h>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"

namespace talvek::testing {

class RpcRuntime {
  public:
    explicit RpcRuntime(const char* log_variable)
    {
        const char* log = getenv(log_variable);
        qx_log_use(log != nullptr ? log : "none");
        qx_messaging_use(0, 0);
        qx_rpc_use();
        started_ = qx_succeeded(qx_init());
    }
    ~RpcRuntime()
    {
        if (started_)
            qx_cleanup();
    }
    RpcRuntime(const RpcRuntime&) = delete;
    RpcRuntime& operator=(const RpcRuntime&) = delete;
    bool started() const { return started_; }

  private:
    bool started_ = false;
};

} // namespace talvek::testing
