// Every modal dialog placed by the rule as it is shown, unless it placed
// itself.
#include <wx/colordlg.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/modalhook.h>

#include <optional>

#include "qx/qx_process_lifetime.h"
#include "vpui/shell/window_place.h"
#include "window_place_internal.h"

namespace VP_UI {
namespace {

// Places each modal dialog as it is shown, unless it was placed already.
class PlacingHook : public wxModalDialogHook {
    int Enter(wxDialog* dialog) override
    {
        // A message box makes its window once it is asked to show it, after
        // a first call here; the next one, from the dialog's own loop, has it.
        if (place::WasPlaced(dialog) || dialog->GetHandle() == nullptr)
            return wxID_NONE;
        if (dynamic_cast<wxFileDialog*>(dialog) != nullptr || dynamic_cast<wxDirDialog*>(dialog) != nullptr ||
            dynamic_cast<wxColourDialog*>(dialog) != nullptr)
            PlaceNativeDialog(*dialog, dialog->GetParent());
        else
            PlaceTopLevelWindow(dialog, {std::nullopt, dialog->GetParent()});
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

} // namespace

void PlaceDialogsAsTheyAreShown()
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        qx_process_lifetime<PlacingHook>().Register();
    }
}

} // namespace VP_UI
