// Running one parsed command: the handler of its table row (or, for the
// optimization commands, which have no row, its own), with the outcome
// messages and the exit status.
#pragma once

#include "cli_commands.h"

namespace VP_CLI {

// True means exit status 0.
bool ExecuteCommand(const Command& command);

// The handlers of the command table's rows (cli_commands.cpp).
bool RunHelp(const wxArrayString& a, unsigned& result);
bool RunVersion(const wxArrayString& a, unsigned& result);
bool RunList(const wxArrayString& a, unsigned& result);
bool RunPoolInfo(const wxArrayString& a, unsigned& result);
bool RunCreate(const wxArrayString& a, unsigned& result);
bool RunDelete(const wxArrayString& a, unsigned& result);
bool RunDeleteAll(const wxArrayString& a, unsigned& result);
bool RunVolumeAdd(const wxArrayString& a, unsigned& result);
bool RunVolumeRemove(const wxArrayString& a, unsigned& result);
bool RunVolumePriority(const wxArrayString& a, unsigned& result);
bool RunMount(const wxArrayString& a, unsigned& result);
bool RunMountAll(const wxArrayString& a, unsigned& result);
bool RunDismount(const wxArrayString& a, unsigned& result);
bool RunDismountAll(const wxArrayString& a, unsigned& result);
bool RunImport(const wxArrayString& a, unsigned& result);
bool RunExport(const wxArrayString& a, unsigned& result);

} // namespace VP_CLI
