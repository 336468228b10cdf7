// How the settings module's dialogs take and give back their place on the
// screen, and how they end.
#pragma once

#include <wx/string.h>

class wxDialog;

namespace VP_UI {

// Moves the dialog to the position saved at `path`, or centres it.
void PlaceDialog(wxDialog& dialog, const wxString& path);
// Saves the position at `path` (logging `warning` when that fails), then ends the dialog.
void CloseDialogSavingPosition(wxDialog& dialog, const wxString& path, int id, const char* warning);
// Ends the modal loop with `id`, or hides and destroys a modeless dialog.
void FinishDialog(wxDialog& dialog, int id);

} // namespace VP_UI
