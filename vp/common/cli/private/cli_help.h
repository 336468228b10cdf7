// The help and version commands, and the wrapping of usage texts to the
// terminal's width. All write to standard output.
#pragma once

#include <wx/string.h>

namespace VP_CLI {

// General help for an empty topic, else the extended help of the row named
// exactly `topic`. The executable path is not printed.
void PrintHelp(const wxString& executable, const wxString& topic);
void PrintVersion();

// Turns blanks into line feeds so that no line of a copy of `text` reaches
// `width` characters where it holds a blank; a longer word is left whole.
wxString FitStringIntoTerminal(const wxString& text, int width);

} // namespace VP_CLI
