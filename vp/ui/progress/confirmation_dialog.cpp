// The worker's question: the message, an optional question icon and the
// buttons the appearance asks for.
#include "vpui/progress/confirmation_dialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

namespace {

// Builds a question from a text row and up to four buttons, and turns whichever way the user
// leaves it into one return code. The constructor lays out the rows and binds each button to
// DoCloseDialog with its own code. The close box takes the same path through OnClose, as a No.
constexpr int kMargin = 12; // the standard platform margin

} // namespace

ConfirmationDialog::ConfirmationDialog(wxWindow* parent, const wxString& title, const wxString& message,
                                       unsigned appearance)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->AddSpacer(30);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    if (appearance & APPEARANCE_QUESTION_ICON) {
        auto* icon =
            new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_QUESTION, wxART_OTHER));
        row->Add(icon, 0, wxLEFT, kMargin);
    }
    // Wrapped at half the display width, so 960 pixels on a display 1920 wide.
    auto* text =
        new wxStaticText(this, wxID_ANY, WrapTextInWindow(this, message, wxGetDisplaySize().GetWidth() / 2));
    row->Add(text, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, kMargin);
    top->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, kMargin);
    top->AddSpacer(20);

    struct Choice {
        const char* label;
        unsigned bit;
        int code;
    };
    // Table order is the order on screen, left to right; it differs from the order of the bits and
    // codes.
    static constexpr Choice kChoices[] = {
        {"Yes", APPEARANCE_YES, RETURN_YES},
        {"Yes to All", APPEARANCE_YES_TO_ALL, RETURN_YES_TO_ALL},
        {"No", APPEARANCE_NO, RETURN_NO},
        {"No to All", APPEARANCE_NO_TO_ALL, RETURN_NO_TO_ALL},
    };
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (const Choice& choice : kChoices) {
        auto* button = new wxButton(this, wxID_ANY, choice.label);
        const int code = choice.code;
        button->Bind(wxEVT_BUTTON, [this, code](wxCommandEvent&) { DoCloseDialog(code); });
        if (appearance & choice.bit) {
            buttons->Add(button);
            // No to All is last in the table, so no gap follows it.
            if (choice.bit != APPEARANCE_NO_TO_ALL)
                buttons->AddSpacer(kMargin);
        } else {
            // An unwanted button stays a child of the dialog but is left out of the sizer, so it
            // takes no space.
            button->Disable();
            button->Hide();
        }
    }
    top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, kMargin);
    top->AddSpacer(kMargin);
    SetSizerAndFit(top);

    Bind(wxEVT_CLOSE_WINDOW, &ConfirmationDialog::OnClose, this);
}

void ConfirmationDialog::DoCloseDialog(int returnCode)
{
    // EndModal is valid only while the dialog is shown modally.
    if (IsModal()) {
        EndModal(returnCode);
    } else {
        Hide();
        Destroy();
    }
}

void ConfirmationDialog::OnClose(wxCloseEvent& /*event*/)
{
    DoCloseDialog(RETURN_NO);
}

} // namespace VP_UI
