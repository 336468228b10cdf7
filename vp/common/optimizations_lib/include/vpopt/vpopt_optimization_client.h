// talvekcli's side of the optimization RPC: start and stop requests to the
// optimization host on 127.0.0.1.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "qx/qx_rpc.h"

namespace VP_OPT {

class OptimizationClient {
  public:
    OptimizationClient();
    ~OptimizationClient();
    OptimizationClient(const OptimizationClient&) = delete;
    OptimizationClient& operator=(const OptimizationClient&) = delete;

    bool IsOk() const { return m_context != nullptr; }

    // True when the call went through and the reply was well formed; the
    // server's answer is then in `result`. A reply of the wrong size is a
    // failed call with QX_CODE_CLIENT_MARSHALING in `result`.
    bool SendStartOptimizationCommand(const wxString& poolName, std::uint32_t& result);
    bool SendStopOptimizationCommand(const wxString& poolName, std::uint32_t& result);

  private:
    bool SendOptimizationCommand(const wxString& poolName, std::uint32_t functionId, std::uint32_t& result);

    qx_rpc_parameters* m_context = nullptr;
};

} // namespace VP_OPT
