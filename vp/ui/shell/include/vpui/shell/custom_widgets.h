// Two small widgets: a bitmap button whose picture carries its caption under
// the image, and a scrolled panel that sizes its scrollable area from its sizer.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/scrolwin.h>

namespace VP_UI {

class TextBitmapButton : public wxBitmapButton {
  public:
    TextBitmapButton(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxString& caption,
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                     long style = 0, const wxValidator& validator = wxDefaultValidator,
                     const wxString& name = wxButtonNameStr);

    // The bitmap centred above the caption, on the button face's colour.
    virtual wxBitmap CreateLabeledBitmap();

  private:
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    wxBitmap m_bitmap;
    wxString m_caption;

    wxDECLARE_EVENT_TABLE();
};

class ScrolledPanel : public wxScrolledWindow {
  public:
    ScrolledPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    // The virtual size from the sizer's minimum, grown to the next multiple
    // of each rate (a full step more when it is one already).
    void SetupScrolling(bool scrollX = true, bool scrollY = true, int rateX = 5, int rateY = 5);
};

} // namespace VP_UI
