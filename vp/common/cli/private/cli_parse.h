// The command line: argv as wxStrings, and the parse against the command
// table. The parser writes its own syntax messages to standard error.
#pragma once

#include <wx/arrstr.h>

#include "cli_commands.h"

namespace VP_CLI {

// Appends every entry of argv, argv[0] included, converted from UTF-8.
bool ConvertArguments(int argc, char** argv, wxArrayString& out);

// True when args (args[0] the executable path) name a command with an
// admissible number of arguments; `command` then holds it.
bool ParseCommand(const wxArrayString& args, Command& command);

} // namespace VP_CLI
