// The captioned bitmap button and the sizer-driven scrolled panel.
#include "vpui/shell/custom_widgets.h"

#include <wx/dcmemory.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Draws a button's picture and caption into one bitmap and sizes a panel's scrollable area from
// its sizer. The button keeps the plain bitmap and the caption, so construction and each system
// colour change compose the face afresh from the same source.
wxBEGIN_EVENT_TABLE(TextBitmapButton, wxBitmapButton)
    EVT_SYS_COLOUR_CHANGED(TextBitmapButton::OnSysColourChanged) wxEND_EVENT_TABLE()

        TextBitmapButton::TextBitmapButton(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap,
                                           const wxString& caption, const wxPoint& pos, const wxSize& size,
                                           long style, const wxValidator& validator, const wxString& name)
    : wxBitmapButton(parent, id, bitmap, pos, size, style, validator, name), m_bitmap(bitmap),
      m_caption(caption)
{
    // A virtual call in a constructor runs this class's version; an override in a derived class
    // takes effect only from the next colour change.
    SetBitmap(CreateLabeledBitmap());
}

wxBitmap TextBitmapButton::CreateLabeledBitmap()
{
    // Without a window the text is measured in the default GUI font, which must stay the font set
    // on the DC below or the caption no longer fits.
    const wxSize text = GetTextSize(m_caption, nullptr);
    // A 32x32 bitmap with a 50x15 caption gives 54x49: picture at x 11, caption at (2, 34).
    const int width = std::max(m_bitmap.GetWidth(), text.x) + 4;
    const int height = m_bitmap.GetHeight() + text.y + 2;
    wxBitmap labeled(width, height);
    wxMemoryDC dc(labeled);
    if (!dc.IsOk())
        return m_bitmap;
    const wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    dc.SetBackground(wxBrush(face));
    dc.SetBrush(wxBrush(face));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(0, 0, width, height);
    dc.DrawBitmap(m_bitmap, (width - m_bitmap.GetWidth()) / 2, 0, true);
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    dc.SetTextBackground(face);
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
    dc.DrawText(m_caption, (width - text.x) / 2, m_bitmap.GetHeight() + 2);
    // Deselecting releases the bitmap from the DC before it is handed out.
    dc.SelectObject(wxNullBitmap);
    return labeled;
}

void TextBitmapButton::OnSysColourChanged(wxSysColourChangedEvent& event)
{
    SetBitmap(CreateLabeledBitmap());
    event.Skip();
}

ScrolledPanel::ScrolledPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                             long style)
    : wxScrolledWindow(parent, id, pos, size, style, wxPanelNameStr)
{
}

void ScrolledPanel::SetupScrolling(bool scrollX, bool scrollY, int rateX, int rateY)
{
    // Needs the sizer set beforehand; without one the virtual size stays as it was. At rate 5 a
    // minimum of 103 becomes 105, and 100 also becomes 105.
    if (wxSizer* sizer = GetSizer()) {
        wxSize size = sizer->GetMinSize();
        if (scrollX && rateX > 0)
            size.x += rateX - size.x % rateX;
        if (scrollY && rateY > 0)
            size.y += rateY - size.y % rateY;
        SetVirtualSize(size);
    }
    SetScrollRate(scrollX ? rateX : 0, scrollY ? rateY : 0);
    Scroll(0, 0);
}

} // namespace VP_UI
