// Optimizations from talvekcli: the refusal of the start commands, the stop
// through the optimization host, the hidden host mode and the client of the
// host's server. cli_optimization_host.cpp holds the host and its start,
// cli_optimization_commands.cpp the commands and the client calls.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "cli_commands.h"
#include "cli_instance_token.h"
#include "vpopt/vpopt_optimization_client.h"
#include "vpopt/vpopt_optimization_server.h"

namespace VP_CLI {

// The host argument, after the slash: accepted only as the whole command
// line, and never listed.
inline constexpr std::string_view g_HostOptimizationsCommandName = "host_optimizations";

// Held while this process hosts optimizations (or tried to).
extern std::unique_ptr<InstanceToken> g_pOptimizationServerInstance;
extern std::unique_ptr<VP_OPT::OptimizationServer> g_pOptimizationServer;
extern std::unique_ptr<VP_OPT::OptimizationClient> g_pOptimizationClient;

// Always false: "Talvek does not support optimizations.".
bool OptimizationsAreAllowed(wxString& reason);
bool CurrentProcessIsHostingOptimizations();

// Host mode: the server and the token.
bool HostOptimizations();
// Whether a host runs (this process, or another holding the token).
bool OptimizationsServerIsRunning();
// Starts a host as a new process and waits up to 4000 ms for its token.
bool InitializeOptimizationsServer();

bool StartAsynchronousOptimization(const wxString& poolName, std::uint32_t& result);
bool StopAsynchronousOptimization(const wxString& poolName, std::uint32_t& result);
// `type` is StartOptimization or StopOptimization.
bool SendCommandToOptimizationsServer(CommandType type, const wxString& poolName, std::uint32_t& result);
// Runs an optimization on a thread of this process and waits for it.
bool ExecuteSynchronousOptimization(const wxString& poolName);

} // namespace VP_CLI
