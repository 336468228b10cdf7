// The product's own message box and the toolkit's message box that
// shutdown can find and end (its parent's child while it is shown).
#pragma once

#include <wx/string.h>

class wxWindow;

namespace VP_UI {

// A modal box with the style's buttons (wxYES|wxNO[|wxCANCEL], wxCANCEL, or
// OK) and icon. Yes and OK answer wxID_OK; No answers wxID_NO when there is
// a Cancel button, else wxID_CANCEL; Cancel, the close box and Escape
// answer wxID_CANCEL.
int TalvekMessageBox(wxWindow* parent, const wxString& title, const wxString& message, long style);

// The toolkit's message box (generic: it ends on EndModal, which a native
// box ignores). Answers the style bit of the pressed button (wxOK, wxYES,
// wxNO, wxCANCEL).
int ShowMessageBoxAddingDialogAsChildToParent(const wxString& message, const wxString& caption, long style,
                                              wxWindow* parent);

} // namespace VP_UI
