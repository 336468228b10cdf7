// The ambiguity settings dialog and the storing of its choices.
#include "private/ambiguity_settings_dialog.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "dialog_position.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Lets the user choose which of several files with the same name a pool shows, and whether
// deleting or renaming it reaches the others. The constructor builds the controls and fills them
// from the current settings. The OK, Cancel and close handlers all go through DoCloseDialog, which
// ends the dialog with an id but stores no setting. StoreAmbiguitySettings does the storing: it
// reads the controls through the getters, so it has to run while the dialog object still exists.
const wxString AmbiguitySettingsDialog::ShowLatestStr = "Show last modified";
const wxString AmbiguitySettingsDialog::ShowFirstStr = "Show first";

// clang-format off
wxBEGIN_EVENT_TABLE(AmbiguitySettingsDialog, wxDialog)
    EVT_BUTTON(wxID_OK, AmbiguitySettingsDialog::OnOk)
    EVT_BUTTON(wxID_CANCEL, AmbiguitySettingsDialog::OnCancel)
    EVT_CLOSE(AmbiguitySettingsDialog::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    AmbiguitySettingsDialog::AmbiguitySettingsDialog(wxWindow* parent)
    : wxDialog(parent, kAmbiguitySettingsDialogId, "Ambiguity Settings", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    constexpr int margin = nStandardPlatformMargin;
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(15);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new wxBoxSizer(wxVERTICAL);
    label->AddSpacer(4);
    label->Add(new wxStaticText(this, wxID_ANY, "Ambiguity resolution:"), 0, wxLEFT, 9);
    row->Add(label);
    row->AddStretchSpacer();
    // The choice is set and read back by these texts, not by index, so their order may change but
    // the two must stay different.
    const wxString entries[] = {ShowLatestStr, ShowFirstStr};
    resolution_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, entries);
    row->Add(resolution_);
    column->Add(row, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, margin);
    column->AddSpacer(8);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Handling ambiguous files");
    box->AddSpacer(10);
    // Both check boxes are children of the static box, as wxWidgets expects of controls inside a
    // wxStaticBoxSizer.
    deleteAll_ =
        new wxCheckBox(box->GetStaticBox(), wxID_ANY, "Deleting the selected file deletes all occurrences");
    box->Add(deleteAll_, 0, wxLEFT | wxRIGHT, margin);
    box->AddSpacer(12);
    renameAll_ =
        new wxCheckBox(box->GetStaticBox(), wxID_ANY, "Renaming the selected file renames all occurrences");
    box->Add(renameAll_, 0, wxLEFT | wxRIGHT, margin);
    box->AddSpacer(10);
    column->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
    column->AddSpacer(10);
    column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxLEFT | wxRIGHT, 9);
    column->AddSpacer(12);
    SetSizerAndFit(column);

    // Only the show-first value selects the second entry; any other value appears as "Show last
    // modified".
    resolution_->SetStringSelection(VP::GetAmbiguityResolutionSetting() == VP_AMBIGUITY_RESOLUTION_SHOW_FIRST
                                        ? ShowFirstStr
                                        : ShowLatestStr);
    deleteAll_->SetValue(VP::GetDeleteAllAmbiguousFilesSetting());
    renameAll_->SetValue(VP::GetRenameAllAmbiguousFilesSetting());
    // Comes after SetSizerAndFit, because centring needs the dialog's final size.
    PlaceDialog(*this, VP::GetAmbiguitySettingsDialogPositionFilePathAsWxString());

    resolution_->SetToolTip(
        "Select whether to display the ambiguous file with latest modification date stamp "
        "(Show last modified), or the one that is located on the volume member with highest "
        "priority (Show first).");
    deleteAll_->SetToolTip(
        "Select to remove all ambiguous files with the same name when deleting the ambiguous "
        "file displayed on the pool. Clear to delete only the file that is displayed in the "
        "volume pool.");
    renameAll_->SetToolTip(
        "Select to rename all ambiguous files with the same name when renaming the ambiguous "
        "file displayed on the pool. Clear to rename only the file that is displayed in the "
        "volume pool.");
}

std::uint32_t AmbiguitySettingsDialog::GetSelectedAmbiguityResolution() const
{
    const wxString selected = resolution_->GetStringSelection();
    if (selected == ShowFirstStr)
        return VP_AMBIGUITY_RESOLUTION_SHOW_FIRST;
    // Reached for the other label and also for an empty selection. Where asserts are compiled out,
    // anything but "Show first" therefore counts as last modified, like the fallback in the
    // constructor.
    wxASSERT_MSG(selected == ShowLatestStr, "Invalid ambiguity string selected");
    return VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED;
}

bool AmbiguitySettingsDialog::GetDeleteAllSetting() const
{
    return deleteAll_->GetValue();
}

bool AmbiguitySettingsDialog::GetRenameAllSetting() const
{
    return renameAll_->GetValue();
}

// The three handlers differ only in the id they pass on, and the code that opened the dialog has
// to act on wxID_OK.
void AmbiguitySettingsDialog::OnOk(wxCommandEvent&)
{
    DoCloseDialog(wxID_OK);
}

void AmbiguitySettingsDialog::OnCancel(wxCommandEvent&)
{
    DoCloseDialog(wxID_CANCEL);
}

void AmbiguitySettingsDialog::OnClose(wxCloseEvent&)
{
    DoCloseDialog(wxID_CLOSE);
}

// Runs for Cancel and close as well as OK, so a moved dialog is remembered even when its choices
// are dropped.
void AmbiguitySettingsDialog::DoCloseDialog(int id)
{
    CloseDialogSavingPosition(*this, VP::GetAmbiguitySettingsDialogPositionFilePathAsWxString(), id,
                              "Unable to save Ambiguity settings dialog's position");
}

bool StoreAmbiguitySettings(const AmbiguitySettingsDialog& dialog)
{
    bool ok = true;
    // The argument is evaluated before the call, so each step is attempted even after an earlier
    // one failed. The flag only goes from true to false: if the delete-all store fails and the
    // other three steps succeed, one error is logged and the result is false.
    const auto check = [&ok](bool stored, const char* failure) {
        if (!stored) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "%s", failure);
            ok = false;
        }
    };
    check(VP::svc_SetDeleteAllAmbiguousFilesSetting(dialog.GetDeleteAllSetting()),
          "Unable to store the \"Delete all ambiguious files setting\"");
    check(VP::svc_SetRenameAllAmbiguousFilesSetting(dialog.GetRenameAllSetting()),
          "Unable to store the \"Rename all ambiguous files setting\"");
    check(VP::svc_SetAmbiguityResolutionSetting(dialog.GetSelectedAmbiguityResolution()),
          "Unable to store the \"Ambiguity resolution\" setting");
    // Comes last, so that the three stores have been attempted before the mounted pools are
    // updated; it runs even when one of them failed.
    check(VP::svc_UpdatePropertiesOfAllMountedPoolsInDriver(false),
          "Unable to set the ambiguity settings for the mounted pools");
    return ok;
}

} // namespace VP_UI
