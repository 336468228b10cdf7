// The command line: argv as wxStrings, and the parse against the command
// table. The parser writes its own syntax messages to standard error.
#pragma once

#include <wx/arrstr.h>

#include "cli_commands.h"

namespace VP_CLI {

// Appends every entry of argv, argv[0] included, converted from UTF-8.
bool ConvertArguments(int argc, char** argv, wxArrayString& out);

// Pool names, words and numbers must be UTF-8 text: bytes that are not
// would otherwise become the empty text and name something else. Path
// arguments may be any bytes (IsPathArgument: `index` 0 is the first after
// the command word). Each writes "Syntax error: argument N is not valid
// UTF-8 text." (N counted from 1, the command word) and answers false.
bool IsPathArgument(CommandType type, std::size_t index);
bool CommandWordIsText(int argc, char** argv);
bool WordArgumentsAreText(int argc, char** argv, const Command& command);

// True when args (args[0] the executable path) name a command with an
// admissible number of arguments; `command` then holds it.
bool ParseCommand(const wxArrayString& args, Command& command);

} // namespace VP_CLI
