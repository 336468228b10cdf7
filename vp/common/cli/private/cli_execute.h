// Running one parsed command: its handler, then the outcome messages of the
// mount commands and the exit status.
#pragma once

#include "cli_commands.h"

namespace VP_CLI {

// True means exit status 0.
bool ExecuteCommand(const Command& command);

} // namespace VP_CLI
