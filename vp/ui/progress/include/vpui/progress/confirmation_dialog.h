// The question a worker asks through its progress dialog: "Yes", "Yes to
// All", "No", "No to All", each shown only when its appearance bit is set.
#pragma once

#include <wx/dialog.h>

namespace VP_UI {

class ConfirmationDialog : public wxDialog {
  public:
    enum AppearanceFlags : unsigned {
        APPEARANCE_YES = 0x1,
        APPEARANCE_NO = 0x2,
        APPEARANCE_YES_TO_ALL = 0x4,
        APPEARANCE_NO_TO_ALL = 0x8,
        APPEARANCE_QUESTION_ICON = 0x10,
    };
    enum ReturnCode : int {
        RETURN_YES = 0,
        RETURN_NO = 1,
        RETURN_YES_TO_ALL = 2,
        RETURN_NO_TO_ALL = 3,
    };

    ConfirmationDialog(wxWindow* parent, const wxString& title, const wxString& message, unsigned appearance);

    // Ends the modal loop with the code, or hides and destroys a modeless one.
    void DoCloseDialog(int returnCode);

  private:
    void OnClose(wxCloseEvent& event);
};

} // namespace VP_UI
