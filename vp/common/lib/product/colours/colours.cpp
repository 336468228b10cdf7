/*
 * Converts colours to and from six hex digits and builds the default palette with the same parser
 * at program start. The text has no place for alpha: writing drops it, and reading sets the colour
 * opaque.
 */
#include "vplib/vp_colours.h"

#include <cctype>

#include "qx/qx_log.h"
#include "vplib/vp_product.h"

namespace VP {

namespace {

std::vector<wxColour> make_default_colours()
{
    std::vector<wxColour> colours;
    for (const char* text : DefaultColourTexts) {
        wxColour colour;
        Convert_wxString_To_wxColour(text, colour);
        // Added whether or not the text was parsed, so each colour keeps the index of its text.
        colours.push_back(colour);
    }
    return colours;
}

} // namespace

// Filled during static initialization, so static initializers in other source files must not read
// it.
const std::vector<wxColour> DefaultColours = make_default_colours();

bool Convert_wxColour_To_wxString(const wxColour& colour, wxString& out)
{
    out.clear();
    if (!colour.IsOk()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid wxColour object");
        return false;
    }
    out.Printf("%02X%02X%02X", colour.Red(), colour.Green(), colour.Blue());
    return true;
}

bool Convert_wxString_To_wxColour(const wxString& text, wxColour& out)
{
    if (text.length() != 6) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid length of the colour string: %d",
               static_cast<int>(text.length()));
        return false;
    }
    unsigned char bytes[3] = {};
    for (int i = 0; i < 6; ++i) {
        const wxUniChar c = text[static_cast<std::size_t>(i)];
        // Needed before isxdigit, whose behaviour is undefined for values beyond an unsigned char.
        if (!c.IsAscii()) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Character at position %d in colour string %s cannot be represented as a char", i,
                   text.utf8_str().data());
            return false;
        }
        const int ch = static_cast<int>(c.GetValue());
        if (!std::isxdigit(ch)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Invalid character '%c' at position %d in colour string %s", ch, i,
                   text.utf8_str().data());
            return false;
        }
        const int nibble = std::isdigit(ch) ? ch - '0' : std::toupper(ch) - 'A' + 10;
        // Two digits share one byte, the high one first: "96" gives 9, then 9 * 16 + 6 = 150.
        bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] * 16 + nibble);
    }
    out.Set(bytes[0], bytes[1], bytes[2], wxALPHA_OPAQUE);
    return true;
}

} // namespace VP
