// TalvekUI's command-line options: the four words it knows, the list made
// from the arguments and the order in which a list runs.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace VP_UI {

enum OptionBit : std::int32_t {
    kOptionDeleteAllPools = 1,
    kOptionUninstall = 2,
    kOptionClearOptimizationsList = 4,
    kOptionShutdown = 8,
};

// (option bit, parameter), in command-line order; the parameter is always
// empty.
using OptionList = std::vector<std::pair<std::int32_t, wxString>>;

// Appends each argument after the program name that matches an option in
// lower case. The first one that matches none is logged ("Unrecognized
// option %s") and ends the parse with false.
bool ParseCommandLine(int argc, char** argv, OptionList& options);

// The list's options in the order they run: /deleteallpools or /uninstall
// first, /shutdown next, the others as given. Each runs once.
OptionList OrderOptionsToRun(const OptionList& options);

// Checks the list (known bits only; not both delete and uninstall) and
// runs each option once in OrderOptionsToRun's order; a failing option is
// logged and the others still run. False when the list was refused.
bool ProcessCommandLineOptions(const OptionList& options);

} // namespace VP_UI
