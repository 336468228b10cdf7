// Member colours as wxColour: conversions to and from the stored RRGGBB text
// and the palette new members take their colours from. Needs wx core.
#pragma once

#include <vector>

#include <wx/colour.h>
#include <wx/string.h>

namespace VP {

// Six upper-case hex digits; false (output emptied) for an invalid colour.
bool Convert_wxColour_To_wxString(const wxColour& colour, wxString& out);
// Exactly six hex digits of either case; false leaves the output unchanged.
bool Convert_wxString_To_wxColour(const wxString& text, wxColour& out);

// The 20 default member colours, in the order new members take them.
extern const std::vector<wxColour> DefaultColours;

} // namespace VP
