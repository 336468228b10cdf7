// One picture per member colour, drawn through a memory device context.
#include "vpui/pool_editing/colour_images.h"

#include <wx/artprov.h>
#include <wx/dcmemory.h>

namespace VP_UI {

// Draws a colour's picture the first time the colour is asked for and hands out its list index
// from then on.
wxBitmap CreateImageForColour(const wxColour& colour)
{
    wxBitmap bitmap(kColourImageWidth, kColourImageHeight);
    wxMemoryDC dc;
    dc.SelectObject(bitmap);
    if (!dc.IsOk()) {
        // The list takes only pictures of its own size.
        wxImage warning =
            wxArtProvider::GetBitmap(wxART_WARNING, wxART_MENU, wxSize(16, 16)).ConvertToImage();
        return wxBitmap(warning.Rescale(kColourImageWidth, kColourImageHeight));
    }
    dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetBrush(wxBrush(colour, wxBRUSHSTYLE_SOLID));
    // A 12 x 12 square with corner radius 5, starting at y = 1, leaves one white row above and one
    // below in the 14 rows.
    dc.DrawRoundedRectangle(0, 1, kColourImageWidth, kColourImageWidth, kColourImageWidth / 2 - 1);
    // The bitmap must leave the device context before it is used elsewhere, such as in the image
    // list.
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

ColourImages::ColourImages() : list_(kColourImageWidth, kColourImageHeight, true, 1) {}

int ColourImages::GetIndexOfImageForColour(const wxColour& colour)
{
    // The text form carries no alpha, so colours that differ only in alpha share one picture.
    const wxString key = colour.GetAsString(wxC2S_HTML_SYNTAX);
    const auto known = index_.find(key);
    if (known != index_.end())
        return known->second;
    const int index = list_.Add(CreateImageForColour(colour));
    index_[key] = index;
    return index;
}

} // namespace VP_UI
