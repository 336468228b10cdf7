/*
 * Places a settings dialog on the screen and closes it again, saving the position first because a
 * modeless dialog is destroyed at the end.
 */
#include "dialog_position.h"

#include <wx/dialog.h>

#include "qx/qx_log.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

void PlaceDialog(wxDialog& dialog, const wxString& path)
{
    PlaceWindowOnScreen(&dialog, path);
}

void CloseDialogSavingPosition(wxDialog& dialog, const wxString& path, int id, const char* warning)
{
    if (!SaveWindowPosition(&dialog, path))
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "%s", warning);
    FinishDialog(dialog, id);
}

void FinishDialog(wxDialog& dialog, int id)
{
    if (dialog.IsModal()) {
        dialog.EndModal(id);
        return;
    }
    dialog.Hide();
    // Destroy defers the deletion, so the event handler that led here can still return.
    dialog.Destroy();
}

} // namespace VP_UI
