// The frame of one talvekcli run: start-up, one command, and the undoing of
// start-up in reverse.
#pragma once

#include <wx/string.h>

namespace VP_CLI {

// argv[0] of this run.
extern wxString g_ExecutableName;
// The single-instance token of the optimization host: the tool's name, the
// user and "OptimizationServer".
extern wxString g_InstanceTokenUniqueName;

// Start-up step by step; false when a step failed (the steps before it stay
// done, and Uninitialize is not to run).
bool Initialize();
// CleanUp, then undoes start-up as far as it got.
void Uninitialize();
// Drops what the run owns beside the start-up steps.
void CleanUp();
// Parses and runs one command; the exit status 0 or 1.
int main(int argc, char** argv);

} // namespace VP_CLI
