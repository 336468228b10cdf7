// The member list's colour pictures: one 12 x 14 picture per distinct
// colour, made once and shared. Needs a display.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/imaglist.h>

#include <map>

namespace VP_UI {

inline constexpr int kColourImageWidth = 12;
inline constexpr int kColourImageHeight = 14;

// A rounded square of the colour on white; the small warning picture when
// it cannot be drawn.
wxBitmap CreateImageForColour(const wxColour& colour);

class ColourImages {
  public:
    ColourImages();
    // The picture's index in List(), made on first use of the colour.
    int GetIndexOfImageForColour(const wxColour& colour);
    wxImageList& List() { return list_; }

  private:
    wxImageList list_;
    std::map<wxString, int> index_; // "#RRGGBB" -> index
};

} // namespace VP_UI
