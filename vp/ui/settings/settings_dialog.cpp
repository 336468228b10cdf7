// The settings dialog: its notebook, the keys on it, closing and storing
// the caller's result.
#include "vpui/settings/settings_dialog.h"

#include <wx/sizer.h>

#include "dialog_position.h"
#include "private/ambiguity_settings_dialog.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_paths.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {

// clang-format off
wxBEGIN_EVENT_TABLE(SettingsDialog, wxDialog)
    EVT_BUTTON(kAmbiguitySettingsButtonId, SettingsDialog::OnAmbiguitySettings)
    EVT_BUTTON(wxID_OK, SettingsDialog::OnOk)
    EVT_BUTTON(wxID_CANCEL, SettingsDialog::OnCancel)
    EVT_CLOSE(SettingsDialog::OnClose)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(SettingsNotebook, wxNotebook)
    EVT_KEY_DOWN(SettingsNotebook::OnKeyDown)
wxEND_EVENT_TABLE()
    // clang-format on

    SettingsNotebook::SettingsNotebook(wxWindow* parent, wxWindowID id)
    : wxNotebook(parent, id)
{
}

// Paths that return without Skip use the key up; Skip hands it on to the normal key handling.
void SettingsNotebook::OnKeyDown(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // The press of Alt itself stops here. The letter that follows arrives as an event of its own,
    // with the modifier set.
    if (key == WXK_ALT)
        return;
    const bool alt = (event.GetModifiers() & (wxMOD_ALT | wxMOD_META)) != 0;
    // Only Alt and Meta are looked at, so an arrow pressed with Shift or Control switches pages as
    // well.
    if (!alt) {
        if (key == WXK_LEFT || key == WXK_RIGHT) {
            AdvanceSelection(key == WXK_RIGHT);
            SetFocus(); // the tabs keep the keys: the next arrow switches again
            return;
        }
        event.Skip();
        return;
    }
    // Page 0 is the settings page because the dialog's constructor adds it first; reordering the
    // pages would move the shortcut to another one. Key-down events report letters in upper case,
    // so 'A' matches with or without Shift.
    if (GetSelection() == 0 && key == 'A') {
        if (auto* dialog = dynamic_cast<SettingsDialog*>(GetParent()))
            dialog->OpenAmbiguitySettings();
        return;
    }
    event.Skip();
}

SettingsDialog::SettingsDialog(wxWindow* panel)
    : wxDialog(panel, wxID_ANY, "General Settings", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      panel_(panel)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    notebook_ = new SettingsNotebook(this, kSettingsNotebookId);
    column->Add(notebook_, 1, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 12);
    // Both pages are created as children of the notebook, which AddPage requires. The window tree
    // owns them, so the member pointers are never deleted here.
    settingsPage_ = new SettingsPage(notebook_);
    aboutPage_ = new AboutPage(notebook_);
    notebook_->AddPage(settingsPage_, "Settings", true);
    notebook_->AddPage(aboutPage_, "About");
    notebook_->SetSelection(0);
    column->AddSpacer(4);
    column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 3);
    column->AddSpacer(4);
    SetSizerAndFit(column);
    // Comes after the fit, when the dialog has its final size. DoCloseDialog passes the same file
    // path, so a position saved at closing is found at the next opening.
    PlaceDialog(*this, VP::GetSettingsDialogPositionFilePathAsWxString());
}

// Reads the check box as it stands now, whichever way the dialog was closed. The caller pairs it
// with the dialog's result in StorePreserveMountStateChoice.
bool SettingsDialog::PreserveMountState() const
{
    return settingsPage_->PreserveMountState();
}

void SettingsDialog::ShowAboutPage()
{
    // Looks for the page by pointer, so it still works if the pages change places.
    for (std::size_t page = 0; page < notebook_->GetPageCount(); ++page)
        if (notebook_->GetPage(page) == aboutPage_) {
            notebook_->SetSelection(page);
            return;
        }
}

// The button and Alt+A both end up here. The inner dialog is a child of this one, which is why the
// search by id below can find it while it is open.
void SettingsDialog::OpenAmbiguitySettings()
{
    // At most one: a second Alt+A while it is open does nothing.
    if (FindWindowById(kAmbiguitySettingsDialogId, this) != nullptr)
        return;
    AmbiguitySettingsDialog dialog(this);
    // The order of the two tests matters: the choices are stored only after OK, so Cancel makes no
    // service call and shows no error. The dialog object is still alive here, so its controls can
    // be read.
    if (dialog.ShowModal() == wxID_OK && !StoreAmbiguitySettings(dialog))
        ShowMessageBoxAddingDialogAsChildToParent("Error storing the ambiguity settings.", "Error",
                                                  wxOK | wxICON_ERROR, this);
}

void SettingsDialog::OnAmbiguitySettings(wxCommandEvent&)
{
    OpenAmbiguitySettings();
}

void SettingsDialog::OnOk(wxCommandEvent&)
{
    DoCloseDialog(wxID_OK);
}

void SettingsDialog::OnCancel(wxCommandEvent&)
{
    DoCloseDialog(wxID_CANCEL);
}

void SettingsDialog::OnClose(wxCloseEvent&)
{
    DoCloseDialog(wxID_CLOSE);
}

void SettingsDialog::DoCloseDialog(int id)
{
    // OK, Cancel and the close box all pass through here, so the position is saved even when the
    // choices are dropped.
    CloseDialogSavingPosition(*this, VP::GetSettingsDialogPositionFilePathAsWxString(), id,
                              "Unable to save Settings dialog's position");
}

// False means either that the dialog did not end with OK or that the service call failed; only the
// failure is logged. A caller that must tell them apart has to look at the result itself.
bool StorePreserveMountStateChoice(int result, bool preserveMountState)
{
    if (result != wxID_OK)
        return false;
    if (!VP::svc_SetPreserveMountStateSetting(preserveMountState)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Unable to set a new value for the \"Preserve mount state of pools after restart\" setting");
        return false;
    }
    return true;
}

} // namespace VP_UI
