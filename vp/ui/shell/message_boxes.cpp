// The product's message box and the toolkit's, both ended by EndModal.
#include "vpui/shell/message_boxes.h"

#include "vpui/shell/window_place.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>

// The generic box needs the message dialog base declared first.
#include <wx/msgdlg.h>

#include <wx/generic/msgdlgg.h>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

// The width a box needs for the window manager to show its title whole: the
// title in the box's font made bold (title bars use a bold font, rarely a
// larger one), beside the title bar's icon and its buttons (iconify,
// maximize, close), each taken as a line of that font square with a margin;
// never wider than the screen's work area.
int TitleWidth(wxWindow& box, const wxString& title)
{
    wxFont font = box.GetFont();
    font.MakeBold();
    int width = 0, height = 0;
    box.GetTextExtent(title, &width, &height, nullptr, nullptr, &font);
    constexpr int kTitleBarParts = 4;
    return std::min(width + kTitleBarParts * (height + nStandardPlatformMargin),
                    wxGetClientDisplayRect().width);
}

// The toolkit's box, never narrower than its title.
class TitledMessageDialog : public wxGenericMessageDialog {
  public:
    using wxGenericMessageDialog::wxGenericMessageDialog;

  protected:
    // Called while the box lays itself out: the column of its parts gets
    // the title's width.
    void AddMessageDialogCheckBox(wxSizer* column) override { column->Add(TitleWidth(*this, GetTitle()), 0); }
};

wxArtID icon_of(long style)
{
    if ((style & wxICON_EXCLAMATION) != 0)
        return wxART_WARNING;
    if ((style & wxICON_HAND) != 0)
        return wxART_ERROR;
    if ((style & wxICON_QUESTION) != 0)
        return wxART_QUESTION;
    return wxART_INFORMATION;
}

} // namespace

int TalvekMessageBox(wxWindow* parent, const wxString& title, const wxString& message, long style)
{
    wxDialog dialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(&dialog, wxID_ANY, message);
    text->Wrap(wxGetDisplaySize().x / 2);
    auto* picture =
        new wxStaticBitmap(&dialog, wxID_ANY, wxArtProvider::GetBitmap(icon_of(style), wxART_OTHER),
                           wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(picture, 0, wxALL, nStandardPlatformMargin);
    row->Add(text, 0, wxALIGN_CENTER_VERTICAL | wxALL, nStandardPlatformMargin);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto add = [&](wxWindowID id, const wxString& label) {
        auto* button = new wxButton(&dialog, id, label);
        buttons->Add(button, 0, wxLEFT, 5);
        return button;
    };
    const bool yes_no = (style & wxYES) != 0 && (style & wxNO) != 0;
    const bool cancel = (style & wxCANCEL) != 0;
    if (yes_no && cancel) {
        add(wxID_OK, _("&Yes"));
        add(wxID_NO, _("&No"));
        add(wxID_CANCEL, wxEmptyString);
    } else if (yes_no) {
        add(wxID_OK, _("&Yes"))->SetDefault();
        add(wxID_CANCEL, _("&No"));
    } else if (cancel) {
        add(wxID_OK, wxEmptyString);
        add(wxID_CANCEL, wxEmptyString);
    } else {
        add(wxID_OK, wxEmptyString);
    }
    // The dialog ends by itself only on its OK and Cancel ids.
    dialog.Bind(
        wxEVT_BUTTON, [&dialog](wxCommandEvent&) { dialog.EndModal(wxID_NO); }, wxID_NO);

    column->Add(row, 0, wxEXPAND | wxALL, nStandardPlatformMargin);
    column->Add(buttons, 1, ButtonsAlign() | wxALL, nStandardPlatformMargin);
    column->Add(TitleWidth(dialog, title), 0);
    dialog.SetSizerAndFit(column);
    PlaceTopLevelWindow(&dialog, {std::nullopt, parent});
    return dialog.ShowModal();
}

int ShowMessageBoxAddingDialogAsChildToParent(const wxString& message, const wxString& caption, long style,
                                              wxWindow* parent)
{
    constexpr long kIconBits = wxICON_EXCLAMATION | wxICON_HAND | wxICON_QUESTION | wxICON_INFORMATION;
    if ((style & kIconBits) == 0)
        style |= (style & wxYES) != 0 ? wxICON_QUESTION : wxICON_INFORMATION;
    // A dialog is its parent's child from its creation until it is destroyed,
    // so shutdown finds it while it is shown.
    TitledMessageDialog dialog(parent, message, caption, style, wxDefaultPosition);
    switch (dialog.ShowModal()) {
    case wxID_OK:
        return wxOK;
    case wxID_YES:
        return wxYES;
    case wxID_NO:
        return wxNO;
    case wxID_CANCEL:
        return wxCANCEL;
    default:
        wxFAIL_MSG("unexpected return code from wxMessageDialog");
        return wxCANCEL;
    }
}

} // namespace VP_UI
